/*
 * Runs an agent as a loop: ask the model, run the tools it requests, add their results to the
 * conversation and ask again, until a reply requests no tool or a limit, gate, error or departed
 * caller ends the run. taod_run_report awaits run_loop without an EventSender and returns its
 * result; stream_task gives it one and sends the end as a terminal event. Each LoopEnd pairs the
 * caller's result with an outcome for the memory lifecycle, which is told after the loop. If a
 * streaming coroutine is destroyed earlier, FinalizeGuard makes that report.
 */
#include "morvel_executor_core/taod.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/async/channel.h"
#include "core/log.h"
#include "crypto/sha.h"
#include "morvel/tool_executor.h"
#include "morvel_executor_core/caller_event.h"
#include "morvel_executor_core/deadline.h"
#include "morvel_executor_core/taod_stream.h"

namespace rudivir::morvel_executor_core {

namespace asio = boost::asio;
using morvel::ChatRequest;
using morvel::ConversationTurn;
using morvel::LlmClientError;
using morvel::LlmResponse;
using morvel::MessageRole;
using morvel::OutboundEffect;
using morvel::OutboundEffectKind;
using morvel::OutboundGate;
using morvel::ToolCallRecord;
using morvel::ToolCallRequest;
using morvel::ToolCallResult;
using Clock = std::chrono::steady_clock;

// Both kinds of run call this before they take the pending prompt section or touch the lifecycle.
// The first failing check decides the error, so a configuration with several faults reports one of
// them.
std::expected<void, MorvelError> validate_taod_config(const TaodConfig& config) {
  if (config.max_iterations == 0) return std::unexpected(MorvelError::configuration("max_iterations must be at least 1"));
  if (config.model.empty()) return std::unexpected(MorvelError::configuration("model must not be empty; read from .env"));
  if (config.timeout <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(MorvelError::configuration("timeout must be greater than zero"));
  }
  return {};
}

namespace {

// Cuts off the fraction: 1,999,999 ns gives 1. A negative duration gives 0, since the cast to
// unsigned would turn it into a huge number.
std::uint64_t whole_ms(std::chrono::nanoseconds d) noexcept {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

}  // namespace

// The tool call records of the result are not part of the wire form, and the elapsed time is cut
// to whole milliseconds.
TaodResultWire to_wire(const TaodResult& result) {
  return {result.final_response, result.iterations, result.tool_calls, whole_ms(result.elapsed),
          result.prompt_tokens, result.completion_tokens};
}

// For a result no longer needed: the response text and tool names are moved out instead of copied.
TaodResultWire to_wire(TaodResult&& result) {
  return {std::move(result.final_response), result.iterations, std::move(result.tool_calls), whole_ms(result.elapsed),
          result.prompt_tokens, result.completion_tokens};
}

std::string to_json(const TaodResultWire& wire) { return core::record_to_json(wire); }

std::expected<TaodResultWire, core::JsonError> taod_result_wire_from_json(std::string_view text) {
  return core::record_from_json<TaodResultWire>(text);
}

// The section goes in front of the base: base "B" and section "A" give "A\n\nB". With neither
// there is no text, and run_loop then adds no system turn.
std::optional<std::string> join_prompt_sections(const std::optional<std::string>& base,
                                                const std::optional<std::string>& section) {
  if (base && section) return fmt::format("{}\n\n{}", *section, *base);
  if (section) return section;
  return base;
}

Digest sha256_digest(std::string_view text) { return crypto::sha256(text); }

// The runner's own interceptor replaces the client's rather than joining it. Null means that
// neither is set.
std::shared_ptr<const morvel::OutboundEffectInterceptor> TaodRunner::effective_interceptor() const {
  if (interceptor) return interceptor;
  return client ? client->governance : nullptr;
}

// ---- finalisation guard ------------------------------------------------------

namespace {

// Holds both parameters by value, since the detached task can outlive the guard that started it.
asio::awaitable<void> finalize_task(std::shared_ptr<MemoryLifecycle> lifecycle, TaodOutcome outcome) {
  auto finalizing = lifecycle->finalize(outcome);
  co_await std::move(finalizing);
}

// Tells whether the io_context behind an executor has stopped, looking through a strand when there
// is one. An empty executor counts as stopped; a kind not recognised here counts as running.
bool executor_stopped(const asio::any_io_executor& executor) {
  if (!executor) return true;
  asio::any_io_executor inner = executor;
  // A streaming task runs on a strand made over an any_io_executor, so the io_context sits one
  // level further in and has to be unwrapped first.
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) inner = strand->get_inner_executor();
  if (const auto* io = inner.target<asio::io_context::executor_type>()) return io->context().stopped();
  // A strand made directly over an io_context executor is a different type, which the unwrapping
  // above does not match.
  if (const auto* io = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return io->get_inner_executor().context().stopped();
  }
  return false;
}

}  // namespace

// Reports the end of a run whose coroutine was destroyed before it could finalize. The lifecycle
// is moved out first, and a guard without one does nothing.
FinalizeGuard::~FinalizeGuard() {
  auto lifecycle = std::move(lifecycle_);
  if (!lifecycle) return;
  TaodOutcome outcome = outcome::Dropped{};
  // Compared with the kept count instead of zero, so an exception already in flight when that
  // count was taken does not turn a plain drop into a panic.
  if (std::uncaught_exceptions() > exceptions_) outcome = outcome::Panicked{sha256_digest(kFinalizeGuardPanicText)};
  try {
    if (executor_stopped(executor_)) {
      // Nothing will run on the kept executor again: report here and now.
      asio::io_context local;
      // Spawning just queues the task; the run() below drives it, so the destructor blocks until
      // the report is done.
      asio::co_spawn(local, finalize_task(std::move(lifecycle), std::move(outcome)), asio::detached);
      local.run();
      return;
    }
    // On a live executor the report is queued and not waited for.
    asio::co_spawn(executor_, finalize_task(std::move(lifecycle), std::move(outcome)), asio::detached);
  } catch (...) {
    // A destructor must not throw; the report is lost with the executor.
  }
}

// ---- the loop ------------------------------------------------------------------

namespace {

// How the streaming run hears the loop; the blocking run has none.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<CallerEventSink> sink) : sink_(std::move(sink)) {}
  // Waits for a free slot; false once the caller is gone.
  asio::awaitable<bool> send(CallerEvent event) { return sink_->send(std::move(event)); }
  // The same at once when the sink has room (most events): no coroutine per event.
  std::optional<bool> try_send(CallerEvent& event) { return sink_->try_send(event); }
  bool keeps_tool_records() const noexcept { return sink_->keeps_tool_records(); }

 private:
  std::shared_ptr<CallerEventSink> sink_;
};

// The two faces of one ended run: result is for the caller, outcome for the memory lifecycle. They
// are filled together so that both tell of the same end.
struct LoopEnd {
  std::expected<TaodResult, MorvelError> result;
  TaodOutcome outcome;
  // Of every model call the run made; reported only with a result.
  morvel::TokenUsage run_usage;
  // A streaming run's finished conversation, freed once its terminal event is on its way
  // rather than before: a long run's records take a while to free.
  std::vector<ConversationTurn> conversation;
};

// Leaves usage and conversation empty, as a failed run hands out neither.
LoopEnd failed(MorvelError error, TaodOutcome outcome) {
  return {std::unexpected(std::move(error)), std::move(outcome), {}, {}};
}

// The end of a run at a refused or failed gate of a model call or memory write.
std::optional<LoopEnd> gate_end(const OutboundGate& gate, OutboundEffectKind kind, std::optional<std::string> target) {
  // Nothing means that the run may go on. A gate that does not allow must carry an error, which is
  // dereferenced here; its digest goes into the outcome when the gate failed, while a refusal
  // leaves the digest out.
  if (gate.allowed()) return std::nullopt;
  outcome::GovernanceDenied denied{kind, std::nullopt, std::move(target)};
  if (gate.kind == OutboundGate::Kind::Failed) denied.error = sha256_digest(gate.error->message());
  return failed(*gate.error, std::move(denied));
}

OutboundEffect memory_effect(std::string key) {
  OutboundEffect effect;
  effect.kind = OutboundEffectKind::MemoryWrite;
  effect.memory_key = std::move(key);
  return effect;
}

// The request is shared so that the loop takes its conversation back once the call is done.
asio::awaitable<std::expected<LlmResponse, LlmClientError>> chat_task(std::shared_ptr<const morvel::LlmClient> client,
                                                                      std::shared_ptr<const ChatRequest> request) {
  // The parameters share ownership because within_deadline may give up on this task while it is
  // still running; client and request must then live until it finishes.
  auto chatting = client->chat(*request);
  co_return co_await std::move(chatting);
}

// Owns its copy of the call and a share of the tool, since an abandoned tool can still be running
// after the loop has moved on.
asio::awaitable<std::expected<core::Value, MorvelError>> tool_task(std::shared_ptr<const morvel::ToolDef> tool,
                                                                  ToolCallRequest call) {
  auto running = morvel::invoke_tool(*tool, call);
  co_return co_await std::move(running);
}

void log_debug(std::string_view message, std::initializer_list<core::LogField> fields) {
  core::log_event(core::LogLevel::Debug, kTaodTarget, message, fields);
}

asio::awaitable<void> pre_hydrate_from_query(TaodRunner& runner, const std::string& goal) {
  if (!runner.hydrator) co_return;
  // The 50 is repeated as top_k in the log event below; change both together.
  auto names = runner.hydrator->search_and_activate(goal, 50);
  std::uint64_t chars = 0;
  // Counts characters rather than bytes by skipping UTF-8 continuation bytes, whose top two bits
  // are 10. The two bytes C3 A9 of "é" count as one.
  for (unsigned char c : goal) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  core::log_event(core::LogLevel::Info, "morvel_agents::hydration", "pre_hydrate_from_query",
                  {{"query_chars", chars}, {"top_k", std::uint64_t{50}}, {"hydrated_count", names.size()}});
}

// Gives nothing instead of an empty list, so the request carries no tool field value at all. It is
// asked again for each model call, so a change in the hydrator's active tools shows in the next
// request.
std::optional<std::vector<morvel::ToolDefinition>> offered_tools(const TaodRunner& runner) {
  if (!runner.tools || runner.tools->empty()) return std::nullopt;
  std::vector<morvel::ToolDefinition> tools =
      runner.hydrator ? runner.hydrator->active_tool_definitions() : runner.tools->definitions();
  if (tools.empty()) return std::nullopt;
  return tools;
}

// The loop both runs share. With `events`, it reports progress and follows the streaming
// rules (a failed goal store goes on; no per-iteration log events).
asio::awaitable<LoopEnd> run_loop(TaodRunner& runner, const std::string& goal, std::optional<std::string> section,
                                  EventSender* events) {
  // The runner and the goal are references used across suspensions; the awaiting coroutine has to
  // keep both alive until the loop ends.
  const TaodConfig& config = runner.config;
  const auto interceptor = runner.effective_interceptor();
  const auto start = Clock::now();
  auto elapsed = [&] {
    auto d = Clock::now() - start;
    return d < Clock::duration::zero() ? std::chrono::nanoseconds::zero()
                                       : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  };
  // Clamped at zero: with a timeout of 5 s and 6 s gone the rest is 0, not -1 s.
  auto remaining = [&] {
    auto left = config.timeout - elapsed();
    return left < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero() : left;
  };
  const std::uint64_t limit_ms = whole_ms(config.timeout);
  const std::string_view streaming_suffix = events ? " (streaming)" : "";

  std::vector<ConversationTurn> conversation;
  std::vector<std::string> tool_calls;
  std::uint32_t iteration = 0;
  morvel::TokenUsage run_usage;

  if (auto system = join_prompt_sections(config.system_prompt, section)) {
    conversation.push_back(ConversationTurn::text(MessageRole::System, std::move(*system)));
  }
  conversation.push_back(ConversationTurn::text(MessageRole::User, goal));

  // A runner without memory writes none, so there is no write to gate either.
  if (runner.memory) {
    const auto effect = memory_effect("goal");
    auto gating = morvel::outbound_effect_guard(interceptor, effect);
    const auto gate = co_await std::move(gating);
    // A gate that does not allow the write ends either kind of run; the difference between the two
    // concerns just a failure of the store itself.
    if (auto end = gate_end(gate, OutboundEffectKind::MemoryWrite, "goal")) co_return std::move(*end);
    auto storing = runner.memory->store("goal", core::Value(goal));
    auto stored = co_await std::move(storing);
    if (!stored) {
      const std::string text = stored.error().message();
      core::log_event(core::LogLevel::Warn, kTaodTarget, fmt::format("failed to store goal in memory{}", streaming_suffix),
                      {{"error", text}});
      if (!events) co_return failed(stored.error(), outcome::MemoryWriteFailed{sha256_digest(text), "goal"});
    }
  }
  // Comes before the first request, because offered_tools reads the hydrator's active set when it
  // builds one.
  co_await pre_hydrate_from_query(runner, goal);

  for (;;) {
    // Read once so that the error and the outcome carry the same figure. Time is checked before
    // the iteration count, so a run that has used up both ends as timed out.
    const auto spent = elapsed();
    if (spent >= config.timeout) {
      co_return failed(MorvelError::taod_timeout(whole_ms(spent), limit_ms), outcome::TimedOut{whole_ms(spent), limit_ms});
    }
    // Checked before the increment: a maximum of 3 lets iterations 1 to 3 run. If the third still
    // requests tools, they are run and the loop then ends here without another model call.
    if (iteration >= config.max_iterations) {
      co_return failed(MorvelError{MorvelError::Kind::MaxIterations, {}, {}, config.max_iterations},
                       outcome::MaxIterations{config.max_iterations});
    }
    ++iteration;
    // Counts completed iterations, so a caller who leaves during iteration 3 is reported with 2.
    // The counter is captured by reference and read when the end happens.
    const auto caller_gone = [&] { return outcome::CallerGone{iteration == 0 ? 0 : iteration - 1}; };
    if (events) {
      CallerEvent event = caller_event::IterationStart{iteration};
      // Three answers: true is sent, false means the caller is gone, and nothing means there was
      // no room, in which case the same event is sent again by the waiting path.
      std::optional<bool> sent = events->try_send(event);
      if (!sent) {
        auto sending = events->send(std::move(event));
        sent = co_await std::move(sending);
      }
      if (!*sent) co_return failed(MorvelError::other("caller gone"), caller_gone());
    } else {
      log_debug("TAOD loop: think phase", {{"iteration", iteration}});
    }

    auto request = std::make_shared<ChatRequest>();
    request->model = config.model;
    request->temperature = config.temperature;
    request->max_tokens = config.max_tokens;
    request->api_key = config.api_key;
    request->base_url = config.base_url;
    request->tools = offered_tools(runner);

    OutboundEffect llm_effect;
    llm_effect.kind = OutboundEffectKind::LlmCall;
    llm_effect.model = config.model;
    {
      // Judged while the conversation is still local, before it is moved into the request.
      auto gating = morvel::outbound_effect_guard(interceptor, llm_effect);
      const auto gate = co_await std::move(gating);
      if (auto end = gate_end(gate, OutboundEffectKind::LlmCall, std::nullopt)) co_return std::move(*end);
    }

    // The conversation goes into the request and comes back after the call, not copied
    // for every model call; a call that is abandoned ends the run and keeps it.
    request->messages = std::move(conversation);
    // Worked out after the gate, so the time spent on judging counts against the model call.
    const auto deadline = Clock::now() + remaining();
    auto calling = internal::within_deadline(chat_task(runner.client, request), deadline);
    auto answered = co_await std::move(calling);
    // After a timeout the abandoned task may still be reading the request, so the messages must
    // not be moved out from under it.
    if (answered) conversation = std::move(request->messages);
    if (!answered) {
      const auto now_spent = whole_ms(elapsed());
      co_return failed(MorvelError::taod_timeout(now_spent, limit_ms), outcome::TimedOut{now_spent, limit_ms});
    }
    // Two layers: the outer optional is empty when the deadline passed, the inner expected holds
    // the client's error.
    if (!*answered) {
      MorvelError error = morvel::to_agent_error(answered->error());
      const std::string text = error.message();
      if (!events) {
        core::log_event(core::LogLevel::Warn, kTaodTarget, "LLM call failed", {{"iteration", iteration}, {"error", text}});
      }
      co_return failed(std::move(error), outcome::ModelFailed{sha256_digest(text)});
    }
    LlmResponse response = std::move(**answered);
    run_usage = morvel::add_usage(run_usage, response.usage);
    if (!events) {
      log_debug("TAOD loop: think result",
                {{"iteration", iteration},
                 {"finish_reason", morvel::finish_reason_value(response.finish_reason)},
                 {"tool_calls", response.tool_calls.size()}});
    }
    // The reply's text goes out as one event, also when tool calls come with it. An empty text
    // sends nothing.
    if (events && !response.content.empty()) {
      CallerEvent event = caller_event::TextDelta{response.content};
      std::optional<bool> sent = events->try_send(event);
      if (!sent) {
        auto sending = events->send(std::move(event));
        sent = co_await std::move(sending);
      }
      if (!*sent) co_return failed(MorvelError::other("caller gone"), caller_gone());
    }

    // A reply without tool calls is the final answer.
    if (!response.has_tool_calls()) {
      conversation.push_back(ConversationTurn::text(MessageRole::Assistant, response.content));
      if (runner.memory) {
        const auto effect = memory_effect("last_response");
        auto gating = morvel::outbound_effect_guard(interceptor, effect);
        const auto gate = co_await std::move(gating);
        // A gate that does not allow this write fails the run even though the answer exists; in a
        // stream its text has already been sent.
        if (auto end = gate_end(gate, OutboundEffectKind::MemoryWrite, "last_response")) co_return std::move(*end);
        auto storing = runner.memory->store("last_response", core::Value(response.content));
        auto stored = co_await std::move(storing);
        // Unlike the goal, a failed store here is just logged in both kinds of run, and the answer
        // is still returned.
        if (!stored) {
          core::log_event(core::LogLevel::Warn, kTaodTarget,
                          fmt::format("failed to store last_response in memory{}", streaming_suffix),
                          {{"error", stored.error().message()}});
        }
      }
      const auto took = elapsed();
      if (!events) {
        core::log_event(core::LogLevel::Info, kTaodTarget, "TAOD loop completed",
                        {{"iterations", iteration}, {"elapsed_ms", whole_ms(took)}, {"tool_calls", tool_calls.size()}});
      }
      // The run's tool call records are those of its assistant turns, in order: taken out of
      // the conversation, which ends here, rather than kept twice along the way. A stream
      // that drops them leaves them to the conversation, freed here on the run's thread.
      std::vector<ToolCallRecord> records;
      if (!events || events->keeps_tool_records()) {
        for (ConversationTurn& turn : conversation) {
          // Turns without tool calls, such as the user's, have nothing to collect. Moving the
          // records empties them in the conversation, which is not sent again.
          if (!turn.tool_calls) continue;
          for (ToolCallRecord& record : *turn.tool_calls) records.push_back(std::move(record));
        }
      }
      // Has to be taken before the next statement moves the text into the result.
      const Digest digest = sha256_digest(response.content);
      // The token counts are those of the last reply alone; the usage gathered over the whole run
      // travels separately in run_usage.
      TaodResult result{std::move(response.content), std::move(tool_calls),     std::move(records), took,
                        response.usage.prompt_tokens, response.usage.completion_tokens, iteration};
      LoopEnd end{std::move(result), outcome::Completed{digest}, run_usage, {}};
      if (events) end.conversation = std::move(conversation);
      co_return end;
    }

    std::vector<ToolCallRecord> iteration_records;
    std::vector<ToolCallResult> results;
    iteration_records.reserve(response.tool_calls.size());
    results.reserve(response.tool_calls.size());
    tool_calls.reserve(tool_calls.size() + response.tool_calls.size());
    for (ToolCallRequest& call : response.tool_calls) {
      if (events) {
        // The event takes the arguments as the reply brought them and the run goes on with
        // a copy it made itself: each side then frees what it allocated, never the other's
        // (frees across threads contend for the allocator's locks).
        core::Value arguments = call.arguments;
        std::swap(arguments, call.arguments);
        CallerEvent event = caller_event::ToolCallStart{call.tool_name, call.id, std::move(arguments)};
        std::optional<bool> sent = events->try_send(event);
        if (!sent) {
          auto sending = events->send(std::move(event));
          sent = co_await std::move(sending);
        }
        // Leaves the remaining calls of this reply unrun, and the results gathered so far do not
        // reach the conversation.
        if (!*sent) co_return failed(MorvelError::other("caller gone"), caller_gone());
      } else {
        log_debug("TAOD loop: act phase - executing tool",
                  {{"iteration", iteration}, {"tool", call.tool_name}, {"call_id", call.id}});
      }
      // The registry is looked up before the gate (a lookup has no effects), so that the
      // clock is read only for a call whose tool exists and runs.
      std::shared_ptr<const morvel::ToolDef> tool = runner.tools ? runner.tools->find(call.tool_name) : nullptr;
      // Measured before the gate but turned into a deadline after it, so judging does not shorten
      // the tool's share: with 800 ms left and a gate that takes 300 ms, the tool still gets 800
      // ms. The zero for an unknown tool is not used as a deadline.
      const auto left = tool ? remaining() : std::chrono::nanoseconds::zero();
      OutboundGate gate;  // allowed when nothing judges
      // A call whose arguments could not be read is never made, so there is nothing to judge.
      if (interceptor && !call.malformed_arguments) {
        OutboundEffect effect;
        effect.kind = OutboundEffectKind::ToolCall;
        effect.tool_call = &call;
        auto gating = morvel::outbound_effect_guard(interceptor, effect);
        gate = co_await std::move(gating);
      }

      std::expected<core::Value, MorvelError> outcome_value = core::Value();
      // Stands for an unknown tool, unreadable arguments, a timeout and the tool's own error; just
      // a gate changes it.
      ToolCallOutcome::Reason reason = ToolCallOutcome::Reason::ToolFailed;
      // The order decides what is reported: a refused call to an unknown tool counts as refused,
      // and an unknown tool with unreadable arguments as not found.
      if (!gate.allowed()) {
        outcome_value = std::unexpected(*gate.error);
        reason = gate.kind == OutboundGate::Kind::Refused ? ToolCallOutcome::Reason::Refused
                                                          : ToolCallOutcome::Reason::InterceptorFailed;
      } else if (!tool) {
        outcome_value = std::unexpected(MorvelError{MorvelError::Kind::ToolNotFound, call.tool_name});
      } else if (call.malformed_arguments) {
        outcome_value = std::unexpected(morvel::malformed_arguments_error(call));
      } else {
        // The call is passed as a copy because its name, id and arguments are still needed below.
        auto running = internal::within_deadline(tool_task(std::move(tool), call), Clock::now() + left);
        auto ran = co_await std::move(running);
        // A tool that runs out of time does not end the run here. The model's turn gets an error
        // result, and the time check at the top of the loop decides whether there is another call.
        if (!ran) {
          outcome_value = std::unexpected(MorvelError{
              MorvelError::Kind::ToolExecution,
              fmt::format("{}: tool execution exceeded the remaining run budget of {}ms", call.tool_name, whole_ms(left))});
        } else if (!*ran) {
          outcome_value = std::unexpected(MorvelError{MorvelError::Kind::ToolExecution,
                                                      fmt::format("{}: {}", call.tool_name, ran->error().message())});
        } else {
          outcome_value = std::move(**ran);
        }
      }
      // Lists each processed call in order, including refused, unknown and failed ones.
      tool_calls.push_back(call.tool_name);

      std::optional<std::string> error_text;
      if (!outcome_value) {
        error_text = outcome_value.error().message();
        if (!events) {
          core::log_event(core::LogLevel::Warn, kTaodTarget, "tool execution failed; reporting error to LLM",
                          {{"tool", call.tool_name}, {"error", *error_text}});
        }
      }
      // Must come before the result is built, since that moves the value whose JSON is digested
      // here. A refusal is reported without a digest, other failures with the digest of their
      // text.
      if (runner.lifecycle) {
        ToolCallOutcome report;
        report.call = call;
        if (outcome_value) {
          report.digest = sha256_digest(core::to_json(*outcome_value));
        } else {
          report.status = ToolCallOutcome::Status::Failed;
          report.reason = reason;
          if (reason != ToolCallOutcome::Reason::Refused) report.digest = sha256_digest(*error_text);
        }
        auto reporting = runner.lifecycle->record_tool_outcome(report);
        co_await std::move(reporting);
      }
      // A failure becomes the content the model reads, marked as an error. Moving the value out
      // does not change whether outcome_value holds one, so the flag at the end is still right.
      ToolCallResult result{call.id, call.tool_name,
                            outcome_value ? std::move(*outcome_value) : core::Value(*error_text), !outcome_value};
      if (events) {
        CallerEvent event = caller_event::ToolCallDone{call.tool_name, call.id, result.content, result.is_error};
        // The answer is ignored because the tool has already run: a caller who has left is noticed
        // at the next ToolCallStart or IterationStart. The test is just for a full sink, as a
        // false from try_send is also a present value.
        if (!events->try_send(event)) {
          auto sending = events->send(std::move(event));
          (void)co_await std::move(sending);
        }
      }
      // Takes the call, so it must not be used after this. The result is copied here and moved
      // below, because the assistant turn keeps it in its record and the tool turn sends it back.
      iteration_records.push_back(ToolCallRecord{std::move(call), result});
      results.push_back(std::move(result));
    }
    // The assistant turn with the calls goes in before the tool turn that answers them; both
    // vectors follow the order of the reply's calls.
    ConversationTurn assistant = ConversationTurn::text(MessageRole::Assistant, response.content);
    assistant.tool_calls = std::move(iteration_records);
    conversation.push_back(std::move(assistant));
    ConversationTurn tool_turn = ConversationTurn::text(MessageRole::Tool, "");
    tool_turn.tool_results = std::move(results);
    conversation.push_back(std::move(tool_turn));
    if (!events) log_debug("TAOD loop: observe phase complete, looping", {{"iteration", iteration}});
  }
}

}  // namespace

// The same run with the usage left out.
asio::awaitable<std::expected<TaodResult, MorvelError>> taod_run(TaodRunner& runner, std::string goal) {
  auto running = taod_run_report(runner, std::move(goal));
  auto report = co_await std::move(running);
  if (!report) co_return std::unexpected(std::move(report.error()));
  co_return std::move(report->result);
}

asio::awaitable<std::expected<TaodRunReport, MorvelError>> taod_run_report(TaodRunner& runner, std::string goal) {
  // An invalid configuration returns before the pending section is taken, so the section stays for
  // a later run, and the lifecycle hears nothing.
  if (auto valid = validate_taod_config(runner.config); !valid) co_return std::unexpected(valid.error());
  std::optional<std::string> section = std::move(runner.pending_system_section);
  // Needed after the move: a moved-from optional still holds a value, and the next run would find
  // a section left over.
  runner.pending_system_section.reset();
  // An exception out of a tool or a hook goes on to the caller, but the memory lifecycle
  // still hears how the run ended: Panicked, with the digest of the exception's text.
  std::optional<LoopEnd> end;
  // A handler cannot contain co_await, so the exception is kept here and thrown again once the
  // lifecycle has been told.
  std::exception_ptr escaped;
  std::string panic;
  try {
    auto looping = run_loop(runner, goal, std::move(section), nullptr);
    end.emplace(co_await std::move(looping));
  } catch (const std::exception& e) {
    escaped = std::current_exception();
    panic = e.what();
  } catch (...) {
    escaped = std::current_exception();
    panic = "unknown panic in TAOD run";
  }
  if (auto lifecycle = runner.lifecycle) {
    // There is no end exactly when an exception escaped. Just the outcome is moved out; the result
    // stays in place for the return below.
    TaodOutcome outcome = end ? std::move(end->outcome) : TaodOutcome{outcome::Panicked{sha256_digest(panic)}};
    auto finalizing = lifecycle->finalize(outcome);
    co_await std::move(finalizing);
  }
  // Has to precede the use of end, which is empty after an exception.
  if (escaped) std::rethrow_exception(escaped);
  if (!end->result) co_return std::unexpected(std::move(end->result.error()));
  co_return TaodRunReport{std::move(*end->result), end->run_usage};
}

// ---- the streaming run -----------------------------------------------------------

namespace internal {

// Links the task that sends events with the stream that reads them. Events wait in items up to its
// capacity; slot_freed wakes a sender that found it full. One token is enough, since a woken
// sender looks at the state again instead of trusting the token.
struct EventChannel final : CallerEventSink {
  core::async::Channel<CallerEvent> items{kCallerEventCapacity};
  // A token for a sender waiting on a full channel: a slot was freed or the caller left.
  core::async::Channel<bool> slot_freed{1};
  // Atomic because the sender runs on its strand while the reader may be on another thread.
  std::atomic<bool> receiver_gone{false};

  asio::awaitable<bool> send(CallerEvent event) override;
  void finish() override { items.close(); }
};

}  // namespace internal

namespace {

// Takes everything by value, as the task is detached and run_loop works on references into this
// frame.
asio::awaitable<void> stream_task(TaodRunner runner, std::string goal, std::shared_ptr<CallerEventSink> sink) {
  EventSender sender(sink);
  // Ends with an Error event and a finished sink, but no lifecycle report, as the guard does not
  // exist yet.
  if (auto valid = validate_taod_config(runner.config); !valid) {
    auto sending = sender.send(caller_event::Error{valid.error()});
    (void)co_await std::move(sending);
    sink->finish();
    co_return;
  }
  std::optional<std::string> section = std::move(runner.pending_system_section);
  runner.pending_system_section.reset();
  auto executor = co_await asio::this_coro::executor;
  // Made before the first suspension in the loop: if the executor is torn down while the run
  // waits, destroying this frame still reports the end.
  FinalizeGuard guard(runner.lifecycle, executor);

  TaodOutcome outcome = outcome::Dropped{};
  std::optional<CallerEvent> terminal;
  std::optional<std::string> panic;
  std::vector<ConversationTurn> finished_conversation;
  try {
    auto looping = run_loop(runner, goal, std::move(section), &sender);
    LoopEnd end = co_await std::move(looping);
    finished_conversation = std::move(end.conversation);
    // With the caller gone there is nobody to hear a terminal event, so none is made; the outcome
    // still goes to the lifecycle.
    if (!std::holds_alternative<outcome::CallerGone>(end.outcome)) {
      if (end.result) {
        terminal = caller_event::Done{std::move(*end.result), end.run_usage};
      } else {
        terminal = caller_event::Error{std::move(end.result.error())};
      }
    }
    outcome = std::move(end.outcome);
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown panic in TAOD streaming task";
  }
  // Nobody awaits the detached task, so an exception is turned into an Error event and a Panicked
  // outcome instead of being thrown on.
  if (panic) {
    core::log_event(core::LogLevel::Warn, kTaodTarget, "panic caught in run_stream task", {{"error", *panic}});
    terminal = caller_event::Error{MorvelError{MorvelError::Kind::Stream, fmt::format("task panicked: {}", *panic)}};
    outcome = outcome::Panicked{sha256_digest(*panic)};
  }
  // Sent before finalizing, so the caller does not wait for the memory work to get its result. A
  // failed send does not alter the outcome.
  if (terminal) {
    auto sending = sender.send(std::move(*terminal));
    (void)co_await std::move(sending);
  }
  finished_conversation = {};
  // Taken from the guard so that the report is made here and not a second time by its destructor.
  if (auto lifecycle = guard.take()) {
    auto finalizing = lifecycle->finalize(outcome);
    co_await std::move(finalizing);
  }
  // Comes last, so a reader who follows the stream to its end also knows that finalizing is over.
  sink->finish();
}

}  // namespace

namespace internal {

asio::awaitable<bool> EventChannel::send(CallerEvent event) {
  for (;;) {
    // Looked at on each pass, because the token that wakes the sender may mean a freed slot or a
    // reader who left.
    if (receiver_gone.load()) co_return false;
    // The same event is offered again after a full channel, so a push that fails as Full must
    // leave it unmoved.
    auto pushed = items.try_send(std::move(event));
    if (pushed) co_return true;
    // Other errors than Full, such as a closed channel, will not pass by waiting, so they count as
    // a caller who is gone.
    if (pushed.error().kind() != core::async::AsyncError::Kind::Full) co_return false;
    // The token is stored, so a slot freed between the failed push and this wait is not missed. A
    // stale token costs one more pass.
    auto waiting = slot_freed.receive();
    (void)co_await std::move(waiting);
  }
}

}  // namespace internal

// Lets go of the current channel first, so the run behind it learns that its reader is gone. The
// self check keeps a stream from releasing the channel it is about to keep.
CallerEventStream& CallerEventStream::operator=(CallerEventStream&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

CallerEventStream::~CallerEventStream() { release(); }

// The flag is set before the token is sent, so a sender woken by it finds the reader gone and
// stops. The task holds its own share of the channel, so the reset does not destroy it under a
// running sender.
void CallerEventStream::release() noexcept {
  if (!channel_) return;
  channel_->receiver_gone.store(true);
  channel_->items.close();
  (void)channel_->slot_freed.try_send(true);
  channel_.reset();
}

asio::awaitable<std::optional<CallerEvent>> CallerEventStream::next() {
  if (!channel_) co_return std::nullopt;
  // A share of its own keeps the channel alive if the stream is moved or released during the wait.
  // The token below follows the receive, so the woken sender finds the slot already free.
  auto channel = channel_;
  auto receiving = channel->items.receive();
  auto item = co_await std::move(receiving);
  if (!item) co_return std::nullopt;
  (void)channel->slot_freed.try_send(true);
  co_return std::move(*item);
}

// The strand keeps the loop, its timers and the abandoned tasks from running at once on a
// multi-threaded executor, as within_deadline requires. The task and the returned stream share the
// channel.
CallerEventStream run_stream(TaodRunner runner, std::string goal, asio::any_io_executor executor) {
  auto channel = std::make_shared<internal::EventChannel>();
  asio::co_spawn(asio::make_strand(executor), stream_task(std::move(runner), std::move(goal), channel), asio::detached);
  return CallerEventStream(std::move(channel));
}

// The same task with a sink of the caller's choice. No stream is returned, so it is the sink's
// answers that tell the run whether anyone still listens.
void run_stream_into(TaodRunner runner, std::string goal, asio::any_io_executor executor,
                     std::shared_ptr<CallerEventSink> sink) {
  asio::co_spawn(asio::make_strand(executor), stream_task(std::move(runner), std::move(goal), std::move(sink)),
                 asio::detached);
}

}  // namespace rudivir::morvel_executor_core
