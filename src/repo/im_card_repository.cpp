/*
 * Keeps the `im_cards` rows, addressed by invocation id: they are inserted, given another card id
 * or one more try, and finally deleted. Both lists select the same columns and hand the raw query
 * result to cards_of, which makes records of it or one wrapped error. Changes and deletions do not
 * look at the affected rows, so a call for an invocation without a card succeeds.
 */
#include "repo/im_card_repository.h"

#include "db/store.h"
#include "model/record_bounds.h"

namespace orbana::repo {

Status IMCardRepository::add(const ContextPtr& ctx, model::IMCard& card) const {
  if (auto st = model::check_texts("im_cards", {{"platform", card.platform},
                                               {"chat_id", card.chat_id},
                                               {"card_id", card.card_id},
                                               {"agent_name", card.agent_name},
                                               {"notice", card.notice}});
      !st) {
    return st;
  }
  // Read once, so that the row and the record carry the same instant. The record gets it only
  // after the insert has succeeded.
  const auto now = clock_.now();
  // The tries and the next try time are not inserted: whatever the record holds for them is
  // ignored, and the row starts with the columns' defaults.
  auto r = db_.exec(ctx,
                    "INSERT INTO im_cards (invocation_id, platform, chat_id, card_id, agent_name, created_at, notice) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    card.invocation_id.to_string(), card.platform, card.chat_id, card.card_id, card.agent_name, now,
                    card.notice);
  if (!r) return fail_wrap("failed to keep im card", r.error());
  card.created_at = now;
  return {};
}

Status IMCardRepository::remove(const ContextPtr& ctx, const Uuid& invocation_id) const {
  auto r = db_.exec(ctx, "DELETE FROM im_cards WHERE invocation_id = ?", invocation_id.to_string());
  if (!r) return fail_wrap("failed to forget im card", r.error());
  return {};
}

Status IMCardRepository::set_card(const ContextPtr& ctx, const Uuid& invocation_id, std::string_view card_id) const {
  if (auto st = model::check_texts("im_cards", {{"card_id", card_id}}); !st) return st;
  auto r = db_.exec(ctx, "UPDATE im_cards SET card_id = ? WHERE invocation_id = ?", std::string(card_id),
                    invocation_id.to_string());
  if (!r) return fail_wrap("failed to keep im card", r.error());
  return {};
}

namespace {

// cards_of scans by position, so this order and its scan list must change together.
constexpr std::string_view kColumns =
    "invocation_id, platform, chat_id, card_id, agent_name, created_at, tries, notice, next_try_at";

// Takes the query result unchecked, so both lists can pass theirs straight in. One row that cannot
// be scanned fails the whole list; no partial list is returned.
Result<std::vector<model::IMCard>> cards_of(const Result<db::Rows>& rows) {
  if (!rows) return fail_wrap("failed to list im cards", rows.error());
  std::vector<model::IMCard> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    model::IMCard c;
    std::string id;
    if (auto s = row.scan(id, c.platform, c.chat_id, c.card_id, c.agent_name, c.created_at, c.tries, c.notice,
                             c.next_try_at); !s) {
      return fail_wrap("failed to list im cards", s.error());
    }
    c.invocation_id = db::read_id(id);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Result<std::vector<model::IMCard>> IMCardRepository::list(const ContextPtr& ctx, std::int64_t limit) const {
  // Cards created at the same instant are ordered by invocation id, so the limit cuts at a
  // definite place.
  return cards_of(db_.query(
      ctx, "SELECT " + std::string(kColumns) + " FROM im_cards ORDER BY created_at, invocation_id LIMIT ?", limit));
}

Result<std::vector<model::IMCard>> IMCardRepository::list_of_chat(const ContextPtr& ctx, std::string_view platform,
                                                                  std::string_view chat_id,
                                                                  std::int64_t limit) const {
  // Chat ids are matched together with their platform, so equal ids on two platforms stay apart.
  return cards_of(db_.query(ctx,
                            "SELECT " + std::string(kColumns) +
                                " FROM im_cards WHERE platform = ? AND chat_id = ? "
                                "ORDER BY created_at, invocation_id LIMIT ?",
                            std::string(platform), std::string(chat_id), limit));
}

Status IMCardRepository::tried(const ContextPtr& ctx, const Uuid& invocation_id, model::Time next_try_at) const {
  // The database adds the one, so the caller needs no current count. The lists do not filter on
  // next_try_at; holding back until then is left to whoever reads them.
  auto r = db_.exec(ctx, "UPDATE im_cards SET tries = tries + 1, next_try_at = ? WHERE invocation_id = ?", next_try_at,
                    invocation_id.to_string());
  if (!r) return fail_wrap("failed to count an im card's try", r.error());
  return {};
}

}  // namespace orbana::repo
