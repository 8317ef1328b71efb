#include "service/agent/plugins/common/masked_chunks.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace orbana::agent::cli {

namespace {

template <class F>
void each_string(Json& value, const F& f) {
  if (value.is_string()) {
    f(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) each_string(item, f);
  }
}

}  // namespace

// ---- marks -----------------------------------------------------------------

void MaskedChunks::Marks::add(Mark m) {
  auto first = marks_.begin();
  while (first != marks_.end() && first->to <= m.from) ++first;
  auto last = first;
  while (last != marks_.end() && last->from < m.to) ++last;
  if (first != last) {
    if (first->from <= m.from) m.text = std::move(first->text);
    m.from = std::min(m.from, first->from);
    m.to = std::max(m.to, std::prev(last)->to);
  }
  marks_.insert(marks_.erase(first, last), std::move(m));
}

std::string MaskedChunks::Marks::apply(std::string_view text, std::uint64_t from) const {
  const std::uint64_t end = from + text.size();
  std::string out;
  std::uint64_t at = from;
  for (const Mark& m : marks_) {
    if (m.to <= at || m.from >= end) continue;
    // A mark begun before `from` left with its text.
    const std::uint64_t a = std::max(m.from, at);
    out.append(text.substr(at - from, a - at));
    if (m.from >= from) out.append(m.text);
    at = std::min(m.to, end);
  }
  out.append(text.substr(at - from));
  return out;
}

std::uint64_t MaskedChunks::Marks::outside(std::uint64_t at) const {
  for (const Mark& m : marks_) {
    if (m.from < at && at < m.to) return m.to;
  }
  return at;
}

void MaskedChunks::Marks::drop_before(std::uint64_t at) {
  std::erase_if(marks_, [&](const Mark& m) { return m.to <= at; });
}

// ---- the chunks ------------------------------------------------------------

MaskedChunks::MaskedChunks(SecretMask mask, ChunkCallback next)
    : mask_(std::move(mask)), next_(std::move(next)), joined_(mask_), text_(mask_), thinking_(mask_), titled_(mask_) {}

void MaskedChunks::learn(const std::vector<std::string>& secrets) {
  SecretMask grown = mask_.with(secrets);
  if (grown.size() == mask_.size()) return;
  mask_ = std::move(grown);
  for (SecretMatcher* m : {&joined_, &text_, &thinking_, &titled_}) m->follow();
}

void MaskedChunks::pass(const Chunk& c) {
  if (!next_) return;
  if (mask_.empty()) {
    next_(c);
    return;
  }
  switch (c.kind) {
    case ChunkKind::Text:
      stream(c);
      return;
    case ChunkKind::Thinking:
      leave_waiting();
      stream(c);
      return;
    case ChunkKind::Usage:
      if (holds_thinking()) release(size_);
      next_(c);
      return;
    case ChunkKind::ToolUse:
    case ChunkKind::ToolResult:
    case ChunkKind::Question:
    case ChunkKind::Status:
    case ChunkKind::Error:
      whole(c);
      return;
  }
}

void MaskedChunks::finish() {
  if (!next_ || mask_.empty()) return;
  leave_waiting();
  release(size_);
}

std::size_t MaskedChunks::held_bytes() const {
  std::size_t n = 0;
  for (const Held& h : held_) n += h.chunk.content.size();
  return n;
}

void MaskedChunks::stream(const Chunk& c) {
  const bool thinking = c.kind == ChunkKind::Thinking;
  Held* last = held_.empty() ? nullptr : &held_.back();
  const bool goes_on = last != nullptr && last->chunk.kind == c.kind && !last->chunk.done;
  if (c.content.empty()) {
    if (!thinking) return;  // a text of nothing
    // A thinking section opens or closes: what is held already opened it,
    // or closed it, or it closes with the held thought.
    if (last != nullptr && last->chunk.kind == ChunkKind::Thinking && (goes_on || c.done)) {
      last->chunk.done = last->chunk.done || c.done;
      return;
    }
    held_.push_back({c, size_, {}});
    release(hold_from());
    return;
  }
  if (!goes_on) {
    Held& h = held_.emplace_back();
    h.chunk.kind = c.kind;
    h.from = size_;
  }
  Held& h = held_.back();
  const std::uint64_t from = size_;
  h.chunk.content += c.content;
  h.chunk.done = c.done;
  size_ += c.content.size();
  watch(View::Joined, c.content, from, nullptr);
  watch(thinking ? View::Thinking : View::Text, c.content, from, nullptr);
  if (!thinking) watch(View::Titled, c.content, from, nullptr);
  if (!title_goes_on()) leave_waiting();
  release(hold_from());
}

void MaskedChunks::whole(const Chunk& c) {
  auto w = std::make_unique<Waiting>();
  w->chunk = c;
  Chunk& t = w->chunk;
  std::vector<Placed>& placed = w->placed;
  const auto place = [&](std::string& s, bool title = false) {
    if (auto m = mask_.masked(s)) s = std::move(*m);
    if (s.empty()) return;
    const std::uint64_t from = size_;
    placed.push_back({&s, from, {}, title});
    size_ += s.size();
    watch(View::Joined, s, from, &placed);
    if (title) watch(View::Titled, s, from, &placed);
  };
  w->title_from = size_;
  place(t.tool_name, true);
  w->title_to = size_;
  place(t.content);
  if (t.tool_input) each_string(*t.tool_input, place);
  for (auto& q : t.questions) {
    place(q.header);
    place(q.question);
    for (auto& o : q.options) {
      place(o.label);
      place(o.description);
      place(o.preview);
    }
  }
  leave_waiting();
  release(size_);
  // A secret's mask shows its first four bytes anyway: fewer at a title's
  // end are not worth holding a call for.
  constexpr std::uint64_t kWorthWaiting = 4;
  const auto open = titled_.open_from();
  if (t.kind == ChunkKind::ToolUse && open && *open >= w->title_from && w->title_to - *open >= kWorthWaiting) {
    waiting_ = std::move(w);
    return;
  }
  for (Placed& p : placed) *p.text = p.marks.apply(*p.text, p.from);
  next_(t);
}

bool MaskedChunks::title_goes_on() const {
  if (!waiting_) return false;
  const auto open = titled_.open_from();
  return open && *open >= waiting_->title_from && *open < waiting_->title_to;
}

void MaskedChunks::leave_waiting() {
  if (!waiting_) return;
  const std::unique_ptr<Waiting> w = std::move(waiting_);
  for (Placed& p : w->placed) *p.text = p.marks.apply(*p.text, p.from);
  next_(w->chunk);
}

void MaskedChunks::watch(View view, std::string_view text, std::uint64_t from, std::vector<Placed>* placed) {
  SecretMatcher& matcher = view == View::Joined  ? joined_
                           : view == View::Text  ? text_
                           : view == View::Titled ? titled_
                                                  : thinking_;
  std::vector<SecretMatcher::Match> found;
  for (std::size_t i = matcher.next_to_feed(text, 0); i < text.size(); i = matcher.next_to_feed(text, i + 1)) {
    matcher.feed(text[i], from + i, found);
    for (const auto& m : found) mark(view, m, placed);
    found.clear();
  }
}

void MaskedChunks::mark(View view, const SecretMatcher::Match& m, std::vector<Placed>* placed) {
  // The piece that holds the secret's first byte shows its mask; every
  // later piece a cut mark. A secret begun in what has left shows only
  // cut marks.
  const auto put = [&](Marks& marks, std::uint64_t from, std::uint64_t end) {
    const std::uint64_t a = std::max(m.from, from), b = std::min(m.to, end);
    if (a >= b) return;
    marks.add({a, b, a == m.from ? mask_.secrets_[m.secret].mask : mask_.cut_});
  };
  for (Held& h : held_) {
    // A view of one kind marks only its own bytes: the others between
    // them are no part of what it found.
    if ((view == View::Text || view == View::Titled) && h.chunk.kind != ChunkKind::Text) continue;
    if (view == View::Thinking && h.chunk.kind != ChunkKind::Thinking) continue;
    put(h.marks, h.from, h.end());
  }
  // A view of texts alone has none of the calls' texts in it.
  if (view == View::Text || view == View::Thinking) return;
  const auto put_placed = [&](std::vector<Placed>& list) {
    for (Placed& p : list) {
      if (view == View::Titled && !p.title) continue;
      put(p.marks, p.from, p.from + p.text->size());
    }
  };
  if (waiting_) put_placed(waiting_->placed);
  if (placed != nullptr) put_placed(*placed);
}

std::uint64_t MaskedChunks::hold_from() const {
  std::uint64_t at = size_;
  if (const auto j = joined_.open_from()) at = std::min(at, *j);
  // The newest run of one kind may begin a secret of its kind's own text;
  // what came before the run left or is held for the joined texts.
  auto it = std::find_if(held_.rbegin(), held_.rend(), [](const Held& h) { return !h.chunk.content.empty(); });
  if (it != held_.rend()) {
    const ChunkKind kind = it->chunk.kind;
    std::uint64_t run = it->from;
    for (; it != held_.rend() && (it->chunk.kind == kind || it->chunk.content.empty()); ++it) {
      if (!it->chunk.content.empty()) run = it->from;
    }
    const SecretMatcher& own = kind == ChunkKind::Text ? text_ : thinking_;
    if (const auto k = own.open_from()) at = std::min(at, std::max(*k, run));
    // A text may also go on with a secret a title before it began.
    if (kind == ChunkKind::Text) {
      if (const auto k = titled_.open_from()) at = std::min(at, std::max(*k, run));
    }
  }
  at = std::max(at, passed_);
  // A mark is what its span became: it leaves whole.
  for (const Held& h : held_) {
    if (h.from <= at && at < h.end()) return h.marks.outside(at);
  }
  return at;
}

void MaskedChunks::release(std::uint64_t upto) {
  if (waiting_) return;  // what is held comes after it
  while (!held_.empty()) {
    Held& h = held_.front();
    if (h.end() <= upto) {
      Chunk c = std::move(h.chunk);
      c.content = h.marks.apply(c.content, h.from);
      held_.pop_front();
      next_(c);
      continue;
    }
    if (h.from < upto) {
      const std::size_t n = upto - h.from;
      Chunk part;
      part.kind = h.chunk.kind;
      part.content = h.marks.apply(std::string_view(h.chunk.content).substr(0, n), h.from);
      h.chunk.content.erase(0, n);
      h.from = upto;
      h.marks.drop_before(upto);
      next_(part);
    }
    break;
  }
  passed_ = std::max(passed_, upto);
}

bool MaskedChunks::holds_thinking() const {
  // A close alone changes nothing figures could.
  return std::any_of(held_.begin(), held_.end(), [](const Held& h) {
    return h.chunk.kind == ChunkKind::Thinking && !(h.chunk.content.empty() && h.chunk.done);
  });
}

}  // namespace orbana::agent::cli
