/*
 * Shows an agent's growing answer in a chat card by sending the whole text again at a limited
 * rate. update_streaming_card() only appends and arms a timer; the timer's callback hands flush()
 * to the pool, which sends the text under the card's next sequence number.
 * finalize_streaming_card() stops the flushes, waits for a command in flight, sends the ending and
 * forgets the card. Where both locks are needed, a card's `mu` is taken before Core's `mu`; taking
 * them the other way round could deadlock.
 */
#include "service/im/feishu_adapter.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "base/duration.h"
#include "service/im/argument_text.h"

namespace orbana::im {

namespace {

// The card's last line: how the run ended and how long it took.
std::string ending_line(const RunEnding& ending, std::string_view duration) {
  return "\n\n---\n" + ending_mark(ending) + " | 用时: " + std::string(duration);
}

Error card_not_found(std::string_view card_id) {
  return Error(ErrorKind::NotFound, "card state not found: " + std::string(card_id));
}

}  // namespace

std::string card_duration_text(std::chrono::nanoseconds d) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // Rounds to whole milliseconds before formatting: 1,234,567,890 ns becomes 1,235 ms.
  return format_duration(std::chrono::duration_cast<nanoseconds>(std::chrono::round<milliseconds>(d)));
}

// One streaming card. Everything below `mu` is guarded by it.
struct Card {
  // `last_sent_at` starts at the creation time, so the first flush is due one throttle period
  // after it.
  Card(std::string card_id, Clock::MonoTime now) : id(std::move(card_id)), start(now), last_sent_at(now) {}

  const std::string id;
  const Clock::MonoTime start;

  std::mutex mu;
  std::condition_variable idle;  // `in_flight` turned false
  std::int64_t sequence = 1;     // the next number to send
  std::string accumulated;
  std::size_t sent_bytes = 0;    // how much of `accumulated` the platform shows
  Clock::MonoTime last_sent_at;
  bool done = false;       // finalization began: no more flushes
  bool armed = false;      // a flush is scheduled, queued or running
  bool dirty = false;      // appended to since the flush read the text
  bool in_flight = false;  // an update command is running
};

// Shared, so that a pool task can hold it while it runs; timer callbacks hold only a weak pointer
// and do nothing once it is gone.
struct FeishuAdapter::Core : std::enable_shared_from_this<Core> {
  Core(LarkClient& c, std::shared_ptr<log::Logger> l, Options o)
      : client(c), logger_ptr(std::move(l)), options(o), clock(o.timer->clock()) {}

  log::Logger& logger() const { return *logger_ptr; }

  std::shared_ptr<Card> find(std::string_view card_id) const {
    std::lock_guard l(mu);
    // std::less<> lets the map be searched with a string_view, without building a string.
    auto it = cards.find(card_id);
    return it == cards.end() ? nullptr : it->second;
  }

  // Under the card's lock: one flush at most per throttle period, counted
  // from the last accepted update.
  void arm(const std::shared_ptr<Card>& card) {
    if (card->armed || card->done) return;
    card->armed = true;
    // With a throttle of 500 ms and the last update accepted at 1000 ms, an append at 1200 ms is
    // sent at 1500 ms, and one at 2000 ms is due at once.
    const auto due = std::max(clock.mono_now(), card->last_sent_at + options.throttle);
    options.timer->schedule_at(due, [weak = weak_from_this(), card] {
      if (auto self = weak.lock()) self->dispatch(card);
    });
  }

  // On the timer's thread: the command runs on the pool.
  void dispatch(const std::shared_ptr<Card>& card) {
    bool open = false;
    {
      std::lock_guard l(mu);
      if (!closing) {
        // Counted before submit(), so close() cannot see zero while a task is about to be queued.
        ++running;
        open = true;
      }
    }
    if (open && options.pool->submit([self = shared_from_this(), card] {
          self->flush(card);
          self->task_done();
        })) {
      return;
    }
    // The pool refused the task, so its count is taken back. Clearing `armed` below lets a later
    // append schedule again; left set, it would block every later flush of this card.
    if (open) task_done();
    std::lock_guard l(card->mu);
    card->armed = false;
  }

  bool closing_now() const {
    std::lock_guard l(mu);
    return closing;
  }

  void task_done() {
    std::lock_guard l(mu);
    --running;
    if (running == 0) tasks_done.notify_all();
  }

  void flush(const std::shared_ptr<Card>& ptr) {
    Card& card = *ptr;
    std::unique_lock lock(card.mu);
    // An equal size means that nothing was appended since the last accepted update, as the text
    // only grows.
    if (card.done || card.accumulated.empty() || card.accumulated.size() == card.sent_bytes || closing_now()) {
      card.armed = false;
      return;
    }
    // The size of the full text, not of the fitted one: when `text` was cut, comparing with its
    // size would make the card look unsent each time.
    const std::size_t bytes = card.accumulated.size();
    const std::string text = fit_argument(card.accumulated, ArgumentForm::JsonString);
    const std::int64_t sequence = card.sequence;
    card.dirty = false;
    card.in_flight = true;
    // Released during the command so that appends do not wait for it. `armed` stays true
    // meanwhile, so they only set `dirty` and no second flush starts.
    lock.unlock();

    // Uses the adapter's own context and not that of update_streaming_card(), which has returned
    // long before the command runs.
    auto sent = client.update_streaming_element(options.stopping ? options.stopping : background(), card.id,
                                                kCardElementId, text, sequence);

    lock.lock();
    card.in_flight = false;
    // finalize_streaming_card() may be waiting here. It gets the lock only when this method
    // returns, so it sees the sequence number as updated below.
    card.idle.notify_all();
    if (!sent) {
      logger().error("failed to update streaming element",
                     {log::str("cardID", card.id), log::i64("sequence", sequence),
                      log::i64("textLen", static_cast<std::int64_t>(text.size())), log::err(sent.error())});
    } else {
      logger().info("streaming update sent",
                    {log::str("cardID", card.id), log::i64("sequence", sequence),
                     log::i64("textLen", static_cast<std::int64_t>(text.size())),
                     log::str("preview", log_preview(text))});
      // Advanced only on success, so after a failure the next command uses the same number again.
      card.sequence = sequence + 1;
      card.sent_bytes = bytes;
      card.last_sent_at = clock.mono_now();
    }
    card.armed = false;
    // Appends during the command are the pending wake-up; a failed text
    // waits for the next one.
    if (card.dirty) arm(ptr);
  }

  // Stops new flushes and waits for those queued or running.
  void close() {
    std::unique_lock l(mu);
    closing = true;
    // Queued tasks still run but find `closing` set and send nothing. The wait matters because
    // they use `client`, which Core does not own.
    tasks_done.wait(l, [&] { return running == 0; });
  }

  LarkClient& client;
  const std::shared_ptr<log::Logger> logger_ptr;
  const Options options;
  Clock& clock;

  mutable std::mutex mu;  // `cards`, `running`, `closing`
  std::map<std::string, std::shared_ptr<Card>, std::less<>> cards;
  std::condition_variable tasks_done;
  std::size_t running = 0;
  bool closing = false;
};

FeishuAdapter::FeishuAdapter(LarkClient& client, std::shared_ptr<log::Logger> logger, Options options)
    : core_(std::make_shared<Core>(client, std::move(logger), options)) {}

FeishuAdapter::~FeishuAdapter() { core_->close(); }

Status FeishuAdapter::check_health(const ContextPtr& ctx) { return core_->client.check_health(ctx); }

Result<std::string> FeishuAdapter::create_streaming_card(const ContextPtr& ctx, std::string_view chat_id,
                                                         std::string_view agent_name, const CardShown& shown) {
  const std::string_view title = agent_name.empty() ? std::string_view("Agent") : agent_name;
  auto card_id = core_->client.create_streaming_card_entity(ctx, title, kCardElementId);
  if (!card_id) return fail_wrap("create card entity", card_id.error());
  // A failure up to this point returns before the card is stored, so it does not count in
  // live_cards().
  if (auto sent = core_->client.send_card_entity_message(ctx, chat_id, *card_id); !sent) {
    return fail_wrap("send card message", sent.error());
  }
  if (shown) shown(*card_id);
  auto card = std::make_shared<Card>(*card_id, core_->clock.mono_now());
  if (auto on = core_->client.set_card_streaming_mode(ctx, *card_id, true, 1); !on) {
    core_->logger().warn("failed to enable streaming mode via settings",
                         {log::str("cardID", *card_id), log::err(on.error())});
  }
  // Number 1 went to the streaming switch above, whether or not it succeeded, so the first text
  // update uses 2.
  card->sequence = 2;
  // Nobody knows the id before this returns, so the card becomes known
  // only now, with streaming already on.
  std::lock_guard l(core_->mu);
  core_->cards[*card_id] = card;
  return *card_id;
}

Status FeishuAdapter::update_streaming_card(const ContextPtr&, std::string_view card_id, std::string_view content) {
  auto card = core_->find(card_id);
  if (!card) return tl::unexpected(card_not_found(card_id));
  std::lock_guard lock(card->mu);
  // Success means only that the text was stored; a failed send shows up in the log, not here.
  card->accumulated.append(content);
  card->dirty = true;
  core_->arm(card);
  return {};
}

Status FeishuAdapter::finalize_streaming_card(const ContextPtr& ctx, std::string_view card_id,
                                              std::string_view content, const RunEnding& ending) {
  auto card = core_->find(card_id);
  if (!card) return tl::unexpected(card_not_found(card_id));
  std::unique_lock lock(card->mu);
  // Set before the wait, so a flush that ends now cannot arm another one, and one already queued
  // returns without sending.
  card->done = true;
  // A command in flight holds a sequence number; the final text takes the
  // next one.
  card->idle.wait(lock, [&] { return !card->in_flight; });
  card->accumulated.append(content);
  const std::string duration = card_duration_text(core_->clock.mono_now() - card->start);
  const std::string completion = ending_line(ending, duration);
  // The ending's size is reserved before the cut, so a very long text loses some of its own
  // content and never the ending.
  std::string text = fit_argument(card->accumulated, ArgumentForm::JsonString, completion.size());
  text += completion;

  if (auto sent = core_->client.update_streaming_element(ctx, card->id, kCardElementId, text, card->sequence);
      !sent) {
    core_->logger().error("failed to finalize card content", {log::str("cardID", card->id), log::err(sent.error())});
    return fail_wrap("finalize card content", sent.error());
  }
  // After two streaming updates, numbered 2 and 3, the final text takes 4 and switching streaming
  // off takes 5; the entry logged below then shows 6.
  ++card->sequence;
  // The final text is already shown, so a failure here is only a warning and the card is still
  // removed.
  if (auto off = core_->client.set_card_streaming_mode(ctx, card->id, false, card->sequence); !off) {
    core_->logger().warn("failed to disable streaming mode", {log::str("cardID", card->id), log::err(off.error())});
  }
  ++card->sequence;
  {
    std::lock_guard l(core_->mu);
    // `card` is a shared pointer of this call, so the Card and its held lock outlive the erase.
    core_->cards.erase(card->id);
  }
  core_->logger().info("finalized streaming card", {log::str("cardID", card->id), log::i64("sequence", card->sequence),
                                                    log::str("duration", duration)});
  return {};
}

Status FeishuAdapter::finish_left_card(const ContextPtr& ctx, std::string_view card_id, std::string_view content,
                                       const RunEnding& ending, Clock::WallTime since) {
  // Room for the numbers of the card's end, and for a wall clock set a
  // little back since.
  constexpr std::int64_t kSlack = 16;
  const auto age = std::max(core_->clock.now() - since, Clock::WallTime::duration::zero());
  // No Card exists here to tell the last number used, so it is estimated from above: at most one
  // update per throttle period. With a throttle of 500 ms and a card 60 s old this gives 120 + 16
  // = 136, and switching streaming off takes 137. The lower bound of 1 ms avoids a division by
  // zero.
  const std::int64_t sequence =
      static_cast<std::int64_t>(age / std::max(core_->options.throttle, std::chrono::milliseconds(1))) + kSlack;
  const std::string last = "\n\n---\n" + ending_mark(ending);
  // Without content the card shows the mark alone, with no separator above it.
  std::string text = content.empty() ? std::string(ending_mark(ending))
                                     : fit_argument(content, ArgumentForm::JsonString, last.size()) + last;
  if (auto sent = core_->client.update_streaming_element(ctx, card_id, kCardElementId, text, sequence); !sent) {
    core_->logger().error("failed to finish a left card", {log::str("cardID", card_id), log::err(sent.error())});
    return fail_wrap("finish card content", sent.error());
  }
  if (auto off = core_->client.set_card_streaming_mode(ctx, card_id, false, sequence + 1); !off) {
    core_->logger().warn("failed to disable streaming mode", {log::str("cardID", card_id), log::err(off.error())});
  }
  core_->logger().info("finished a card left streaming", {log::str("cardID", card_id), log::i64("sequence", sequence + 1)});
  return {};
}

SendResult FeishuAdapter::send_text(const ContextPtr& ctx, std::string_view chat_id, std::string_view text) {
  if (auto sent = core_->client.send_text_message(ctx, chat_id, text); !sent) {
    core_->logger().error("failed to send text", {log::str("chatID", chat_id), log::err(sent.error())});
    // The failure is returned as text in the result, so the caller gets the reason without an
    // Error value.
    return {.ok = false, .error = sent.error().message()};
  }
  return {.ok = true, .error = {}};
}

std::size_t FeishuAdapter::live_cards() const {
  std::lock_guard l(core_->mu);
  // Counts cards created here and not yet finalized; those ended by finish_left_card() do not go
  // through this map.
  return core_->cards.size();
}

}  // namespace orbana::im
