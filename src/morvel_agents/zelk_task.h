// One governed task on a ZELK engine: the concurrency gate, the governance gate (with
// held verdicts turned into held actions), the budget gate, the delegate that does the
// work, and the booking of the cost it reports. The delegate is a seam so that any
// caller (Python among them) can supply the work.
//
//   auto result = co_await run_zelk_task(engine, "D1-R1", "t1", inputs, delegate);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "morvel_agents/messages.h"
#include "morvel_agents/zelk_engine.h"

namespace rudivir::morvel_agents {

class TaskDelegate {
 public:
  virtual ~TaskDelegate() = default;
  // The work of one task; an error is a text naming why it failed.
  virtual boost::asio::awaitable<std::expected<DelegateResult, std::string>> execute(std::string task_id,
                                                                                    core::JsonText inputs) = 0;
};

// The first refusal ends the run: "max agents exceeded: limit L, currently active N", a
// governance violation ("governance check failed for 't'", "action 't' blocked by
// governance: <reason>"), "bypass required for held action <id>" (a held verdict with
// auto-hold, or an exhausted budget), "agent spawn failed: delegate execution failed: <why>",
// or an unbookable cost. A cost above what remains is not booked and the run succeeds.
// `engine` is shared state held by copy: the run keeps it alive.
// The same run cut around its delegate, for a caller whose delegate answers on the calling
// thread: then nothing of the run waits, and it needs neither a runtime nor a coroutine.
// `begin` passes the gates and holds the run's slot until `finish` books the answer (or the
// run is dropped). The engine must outlive the run.
//
//   auto run = ZelkTaskRun::begin(engine, "D1-R1", "t1");
//   if (!run) return run.error();
//   return std::move(*run).finish(answer_of_the_delegate);
class ZelkTaskRun {
 public:
  static std::expected<ZelkTaskRun, ExecutorError> begin(const ZelkEngine& engine, std::string_view role_address,
                                                         std::string task_id);
  std::expected<DelegateResult, ExecutorError> finish(std::expected<DelegateResult, std::string> answer) &&;
  const std::string& task_id() const noexcept { return task_id_; }

  ZelkTaskRun(ZelkTaskRun&& other) noexcept;
  ZelkTaskRun& operator=(ZelkTaskRun&&) = delete;
  ~ZelkTaskRun();

 private:
  ZelkTaskRun(const ZelkEngine& engine, std::string task_id) : engine_(&engine), task_id_(std::move(task_id)) {}

  const ZelkEngine* engine_;
  std::string task_id_;
  bool holds_slot_ = true;
};

boost::asio::awaitable<std::expected<DelegateResult, ExecutorError>> run_zelk_task(
    ZelkEngine engine, std::string role_address, std::string task_id, core::JsonText inputs,
    std::shared_ptr<TaskDelegate> delegate);

}  // namespace rudivir::morvel_agents
