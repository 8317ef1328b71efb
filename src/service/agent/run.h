#pragma once
// One agent run in memory: who runs, its cancel, and what it has streamed
// so far (reply text, content blocks, the question it waits on, the tools in
// progress and their heartbeat).
//
// A Run is created by the spawn, shared by the run table and the run's own
// thread, and lives as long as either holds it. Its identity never changes.
// Everything else is guarded by the run's own lock: the chunk path of a run
// takes no other engine lock. The run table's lock may be held while a run's
// lock is taken, never the other way round.
//
// A chunk changes a run only through apply(), which returns what the engine
// still has to do once the run's lock is released (blocks to write, events
// beyond the chunk's own, a human task, a heartbeat to start).
//
// A run removed from the table (finished, cancelled, swept) is detached:
// chunks that still arrive are announced but change nothing here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/agent_role_config.h"
#include "model/base_agent.h"
#include "model/content_block.h"
#include "service/agent/adapter.h"
#include "service/agent/content_block.h"
#include "service/agent/content_block_buffer.h"
#include "service/agent/engine_events.h"

namespace orbana::agent {

using ConfigPtr = std::shared_ptr<const model::AgentRoleConfig>;

// When a chunk arrived, and whether its blocks are written.
struct ChunkStamp {
  Clock::MonoTime mono{};
  std::int64_t unix_ms = 0;
  bool save_blocks = false;  // fill ChunkEffects::rows
};

// What applying a chunk leaves for the engine to do, in this order, after
// the run's lock is released and before the chunk itself is announced.
struct ChunkEffects {
  // False: the run has left the table and the chunk changed nothing.
  bool applied = false;
  // Block snapshots for the block buffer, oldest change first (only with
  // ChunkStamp::save_blocks).
  std::vector<model::InvocationContentBlock> rows;
  // The last block grew and was not handed over: the block buffer takes
  // its snapshot with its next batch (only with ChunkStamp::save_blocks).
  bool grew = false;
  // A streaming thinking section ended before this chunk: its closing
  // "thinking" chunk is announced first.
  bool closed_thinking = false;
  // The first tool call of a quiet spell began: its heartbeat starts.
  std::optional<std::string> heartbeat_tool;
  // The tool refused to wait for a question's answer: "question_ready" is
  // announced with the run's first block of that question (none when the
  // run has no such block), and the run stops once the tool has reported
  // its figures, or after a grace when it never does.
  bool question_ready = false;
  std::optional<ContentBlockData> question_block;
  // The tool went on after it refused a question: the chunk is not part of
  // the reply and is neither applied nor announced.
  bool dropped = false;
  // A question was asked: the wait reason of its human task.
  std::optional<std::string> wait_reason;
};

class Run final : public std::enable_shared_from_this<Run>, public GrowingBlock {
 public:
  struct Identity {
    Uuid invocation_id;
    Uuid thread_id;
    ConfigPtr config;
    std::shared_ptr<const model::BaseAgent> base_agent;  // may be null
    Clock::WallTime started_at_wall{};
    Clock::MonoTime started_at{};
    CancelFn cancel;  // ends the run's context; never blocks
  };

  // The mutable part; only reachable through lock().
  struct State {
    bool detached = false;  // removed from the run table
    Clock::MonoTime last_active_at{};
    std::shared_ptr<AgentAdapter> adapter;  // set once the run has one

    // The text chunks live in the text blocks only (see text_so_far()).
    std::vector<ContentBlockData> blocks;
    // Once the run's ending holds them (end_blocks()): the blocks, shared
    // with the ending and read in place of `blocks`.
    std::shared_ptr<const std::vector<ContentBlockData>> ended;
    // The blocks as the run shows them.
    const std::vector<ContentBlockData>& shown() const { return ended ? *ended : blocks; }
    // The last block changed since it was last handed to the block buffer.
    bool last_block_unsaved = false;
    // How the store holds the last block: the bytes of its text handed
    // over, whether more than its text changed since (then it goes whole
    // next), and whether text was handed over as appended pieces since it
    // last went whole.
    std::size_t last_block_stored = 0;
    bool last_block_reshaped = false;
    bool last_block_in_pieces = false;

    bool waiting_for_user_input = false;
    std::string pending_question_id;
    // Why the run was stopped from outside (a cancel, its thread or role
    // removed); empty otherwise.
    std::string stop_reason;
    std::string last_question_tool_id;
    // The tool refused to wait for a question: the run ends "interrupted"
    // whatever the tool does next, and only its figures still count. Stays
    // set when the question is answered: only a resumed session can take
    // the answer.
    bool question_refused = false;

    int active_tool_count = 0;
    std::function<void()> heartbeat_cancel;  // set while the heartbeat ticks

    // The run's token and cost figures so far (see usage()).
    TokenUsage usage;
    bool usage_is_summary = false;
  };

  class Locked {
   public:
    State* operator->() const { return state_; }
    State& operator*() const { return *state_; }

   private:
    friend class Run;
    Locked(std::mutex& mu, State& state) : lock_(mu), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    State* state_;
  };

  // `logger` receives the run's block, question and tool notes; it must
  // outlive the run.
  Run(Identity identity, log::Logger& logger);

  const Uuid& invocation_id() const { return id_.invocation_id; }
  const Uuid& thread_id() const { return id_.thread_id; }
  const ConfigPtr& config() const { return id_.config; }
  const std::shared_ptr<const model::BaseAgent>& base_agent() const { return id_.base_agent; }
  Clock::WallTime started_at_wall() const { return id_.started_at_wall; }
  Clock::MonoTime started_at() const { return id_.started_at; }
  void cancel() const {
    if (id_.cancel) id_.cancel();
  }

  Locked lock() { return Locked(mu_, state_); }

  // Applies one chunk of the run's stream: activity time, reply text,
  // content blocks, the question wait, the tool count and the figures.
  // After the tool refused to wait for a question, only usage chunks are
  // applied, and the first summary among them (the tool's closing figures)
  // cancels the run here. Chunks of one run are applied one at a time, in
  // stream order.
  ChunkEffects apply(const Chunk& chunk, const ChunkStamp& at);
  // Keeps `stop` as the heartbeat of the tools in progress; calls it at once
  // when none is in progress any more or the run has left the table.
  void attach_heartbeat(std::function<void()> stop);
  // Takes the person's answer to the question the run waits on: when the
  // run waits on `tool_call_id` (and is in the table, and its tool did not
  // refuse to wait), the wait ends and the newest question block with that
  // id is marked answered, in one step, so of two answers one wins; the run
  // counts as active from `at`. False when the run does not wait on it.
  bool claim_answer(std::string_view tool_call_id, std::string_view answer, const ChunkStamp& at);
  // How the newest question block with `tool_call_id` ended: its status and
  // output; none while it waits or when the run has no such block.
  std::optional<std::pair<BlockStatus, std::string>> question_outcome(std::string_view tool_call_id);
  // Ends every question the run waits on without an answer: its block
  // "cancelled", `reason` for its output. The rows of the blocks it
  // changed.
  std::vector<model::InvocationContentBlock> end_questions(std::string_view reason, std::int64_t unix_ms);
  // The last block's change since it was last handed over, marked handed
  // over: only its appended text while nothing else changed, the whole
  // block otherwise, or once it stopped growing while pieces of it are
  // stored; none when nothing changed. Once the ending holds the blocks or
  // the run left the table, the whole block when it changed.
  std::optional<model::InvocationContentBlock> take_unsaved_last_block() override;
  // The last hand-over did not reach the store: the next is the whole block.
  void store_refused() override;
  // The blocks while the run is in the table; none once it left.
  std::vector<ContentBlockData> blocks();
  // Hands the blocks to the run's ending without copying them: `keep`
  // receives them, moved out, and returns those the ending keeps, which the
  // run then shares with the ending and goes on showing. Taken and shared
  // under the run's lock, so a reader never sees the run without them. A
  // run that left the table shows nothing; `keep` is then given a copy.
  std::shared_ptr<const std::vector<ContentBlockData>> end_blocks(
      const std::function<std::vector<ContentBlockData>(std::vector<ContentBlockData>)>& keep);
  // Every text chunk so far, in order: the text blocks' contents joined.
  std::string text_so_far();
  // The run's token and cost figures: the last summary a usage chunk gave
  // (one with a cost or durations: the tool's totals for the run), else
  // the latest non-zero value of each count the partial ones carried.
  // Kept after the run left the table, so its endings can store them.
  TokenUsage usage();

  // Whether the run has been inactive longer than `limit` (twice that with a
  // tool call in progress); never while its tool waits for the person's
  // answer to a question (waits_for_person). Fills how long and whether
  // tools ran.
  bool is_stale(Clock::MonoTime now, std::chrono::nanoseconds limit, std::chrono::nanoseconds* inactive,
                bool* had_tools);
  // Stops the tool heartbeat, if one ticks. Never waits for a tick.
  void stop_heartbeat();
  // Kills `process` (the run adapter's child; null does nothing), noting it
  // on `logger`. Kills of one run never overlap.
  void kill_child(const std::shared_ptr<AgentProcess>& process, log::Logger& logger);

 private:
  struct Apply;

  const Identity id_;
  log::Logger& log_;
  std::mutex mu_;
  State state_;
  std::mutex kill_mu_;
};

using RunPtr = std::shared_ptr<Run>;

// Whether the run's tool waits, alive, for the person's answer to its
// question (a tool that refused to wait ends instead).
inline bool waits_for_person(const Run::State& s) {
  return !s.detached && s.waiting_for_user_input && !s.question_refused;
}

}  // namespace orbana::agent
