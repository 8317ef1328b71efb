#pragma once
// Table `im_cards`: the reply cards whose runs have not told their ending
// yet, and the notices their chats have not had yet, so that a start after
// a stop or a crash can still finish them.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/database.h"
#include "model/im_session.h"

namespace orbana::repo {

class IMCardRepository {
 public:
  explicit IMCardRepository(db::Database& db, const Clock& clock = Clock::system()) : db_(db), clock_(clock) {}

  // Stores the card with the current time as its creation time (set on
  // the record only on success). "failed to keep im card: <cause>".
  Status add(const ContextPtr& ctx, model::IMCard& card) const;
  // The run's card is finished. Success also when there was none.
  // "failed to forget im card: <cause>".
  Status remove(const ContextPtr& ctx, const Uuid& invocation_id) const;
  // At most `limit` cards, oldest first. "failed to list im cards: <cause>".
  Result<std::vector<model::IMCard>> list(const ContextPtr& ctx, std::int64_t limit) const;
  // The same for one chat.
  Result<std::vector<model::IMCard>> list_of_chat(const ContextPtr& ctx, std::string_view platform,
                                                  std::string_view chat_id, std::int64_t limit) const;
  // The card now shown in the chat for the run's reply. "failed to keep
  // im card: <cause>".
  Status set_card(const ContextPtr& ctx, const Uuid& invocation_id, std::string_view card_id) const;
  // One more try of the card did not finish it; the next is not before
  // `next_try_at`. "failed to count an im card's try: <cause>".
  Status tried(const ContextPtr& ctx, const Uuid& invocation_id, model::Time next_try_at) const;

 private:
  db::Database& db_;
  const Clock& clock_;
};

}  // namespace orbana::repo
