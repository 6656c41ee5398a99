/*
 * Answers agent-to-agent calls by taking a parsed request through authorization, parameter reading
 * and one method handler to JSON text or an error. build_route_table wraps dispatch in one handler
 * per method the service answers, and dispatch must have the caller's principal before a handler
 * runs, since ownership checks depend on it. Both send methods share handle_send_outcome, which
 * runs the executor and stores a resulting task; the streaming one also publishes that outcome to
 * the task's channel. The handlers share the service's task store and registries, and a task
 * hidden from a caller is mostly answered like a missing one.
 */
#include "a2a/service.h"

#include <array>
#include <utility>

#include "a2a/internal/json_members.h"
#include "a2a/records_json.h"
#include "a2a/validation.h"
#include "core/async/blocking_pool.h"
#include "core/debug_text.h"
#include "core/uuid.h"
#include "core/json_writer.h"

namespace rudivir::a2a {
namespace {

// A row's position is the numeric value of its A2aOperation, because the two lookups below index
// by casting the enum. Reordering or inserting an enumerator means changing this table in the same
// way: Cancel is 3, so it reads the fourth row, "a2a:cancel".
struct OperationInfo {
  std::string_view name;
  std::string_view scope;
};
constexpr std::array<OperationInfo, 6> kOperations{{
    {"Send", "a2a:send"},
    {"Read", "a2a:read"},
    {"List", "a2a:list"},
    {"Cancel", "a2a:cancel"},
    {"ManagePush", "a2a:push"},
    {"ReadExtendedCard", "a2a:card:extended"},
}};

// Used both for absent tasks and for tasks the caller may not see, so the wording must not hint at
// which of the two happened.
A2aError task_not_found(std::string_view id) {
  return A2aError::make(A2aErrorKind::TaskNotFound, "no task with id '" + std::string(id) + "'");
}

A2aError unsupported(std::string message) { return A2aError::make(A2aErrorKind::UnsupportedOperation, std::move(message)); }

template <class T>
std::string json_of(const T& v) {
  std::string out;
  core::JsonWriter w(out);
  core::JsonCodec<T>::write(w, v);
  return out;
}

// Folds two kinds of absence into null: no member list at all, and a list without this name.
// Callers can therefore chain lookups on optional objects without testing each level.
const core::JsonText* member(const std::optional<internal::Members>& m, std::string_view name) {
  return m ? internal::find(*m, name) : nullptr;
}

// A missing member and a value that non_negative_integer rejects both come back as nullopt, so
// callers apply their default in either case instead of failing the call.
std::optional<std::uint64_t> non_negative(const std::optional<internal::Members>& m, std::string_view name) {
  const core::JsonText* v = member(m, name);
  return v ? internal::non_negative_integer(*v) : std::nullopt;
}

}  // namespace

std::string_view operation_display_name(A2aOperation op) noexcept { return kOperations[static_cast<std::size_t>(op)].name; }
std::string_view operation_scope(A2aOperation op) noexcept { return kOperations[static_cast<std::size_t>(op)].scope; }

// The streaming variants share the operation of their plain counterparts, so one scope covers both
// SendMessage and SendStreamingMessage. The push configuration methods reach the default, and so
// would a newly added method until it gets its own case.
A2aOperation operation_of(A2aMethod method) noexcept {
  switch (method) {
    case A2aMethod::SendMessage:
    case A2aMethod::SendStreamingMessage: return A2aOperation::Send;
    case A2aMethod::GetTask:
    case A2aMethod::SubscribeToTask: return A2aOperation::Read;
    case A2aMethod::ListTasks: return A2aOperation::List;
    case A2aMethod::CancelTask: return A2aOperation::Cancel;
    case A2aMethod::GetExtendedAgentCard: return A2aOperation::ReadExtendedCard;
    default: return A2aOperation::ManagePush;
  }
}

std::expected<std::string, A2aError> IdGenerator::next_id(std::string_view prefix) {
  auto uuid = core::Uuid::new_v4();
  if (!uuid) return std::unexpected(A2aError::make(A2aErrorKind::InternalError, "could not generate an id"));
  std::string out;
  // The 37 extra characters are the hyphen and the 36 of a hyphenated UUID. For the prefix "ctx"
  // that reserves 3 + 37 = 40, the exact final length.
  out.reserve(prefix.size() + 37);
  out += prefix;
  out += '-';
  uuid->append_hyphenated(out);
  return out;
}

boost::asio::awaitable<std::optional<std::expected<A2aPrincipal, A2aError>>> A2aAuthenticator::authenticate_async(
    std::optional<std::string> credential) {
  // The job keeps the authenticator: an abandoned wait leaves it running.
  std::shared_ptr<A2aAuthenticator> self = shared_from_this();
  // The credential is captured by copy along with the authenticator, so the job reads nothing from
  // this coroutine's frame and can outlast it.
  auto pending = core::async::run_blocking([self, credential] { return self->authenticate(credential); });
  auto ran = co_await std::move(pending);
  // Two failures stay apart here: nullopt means the job gave no result, while a refusal by the
  // authenticator travels inside the returned expected.
  if (!ran) co_return std::nullopt;
  co_return std::move(*ran);
}

A2aServiceCore::A2aServiceCore(AgentCard card_in, std::string endpoint_url_in, std::shared_ptr<A2aExecutor> executor_in)
    : card(std::move(card_in)),
      endpoint_url(std::move(endpoint_url_in)),
      task_store(std::make_shared<InMemoryTaskStore>()),
      executor(std::move(executor_in)),
      id_generator(std::make_shared<IdGenerator>()),
      streams(std::make_shared<StreamRegistry>()),
      push_configs(std::make_shared<PushRegistry>()) {}

// Works in three stages: no authenticator yields an anonymous caller, a failed authentication ends
// the call, and a proven principal is then measured against the policy. The policy is not
// consulted for anonymous callers, so it has an effect only once an authenticator is set.
boost::asio::awaitable<std::expected<std::optional<A2aPrincipal>, A2aError>> A2aServiceCore::authorize_call(
    const std::optional<std::string>& credential, A2aMethod method) const {
  if (!authenticator) co_return std::optional<A2aPrincipal>{};
  // The application's authenticator may block (a directory, a key fetch): it never runs
  // on a runtime thread. The authenticator is held by the frame for the wait.
  // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
  std::shared_ptr<A2aAuthenticator> auth = authenticator;
  auto pending = auth->authenticate_async(credential);
  auto ran = co_await std::move(pending);
  if (!ran) co_return std::unexpected(A2aError::make(A2aErrorKind::InternalError, "caller authentication did not complete"));
  // The authenticator's own error is passed on as it is, unlike the incomplete run above, which
  // becomes an InternalError.
  if (!*ran) co_return std::unexpected(std::move(ran->error()));
  A2aPrincipal principal = std::move(**ran);
  const A2aOperation op = operation_of(method);
  // Starting from false means a policy value outside the three cases refuses the call.
  bool allowed = false;
  switch (policy) {
    case AuthorizationPolicy::DenyAll: allowed = false; break;
    // The scope must match in full. CancelTask maps to Cancel, so the principal needs
    // "a2a:cancel"; holding "a2a:send" does not help.
    case AuthorizationPolicy::RequireScopes: allowed = principal.scopes.contains(std::string(operation_scope(op))); break;
    case AuthorizationPolicy::AllowAuthenticated: allowed = true; break;
  }
  if (!allowed) {
    co_return std::unexpected(unsupported("caller '" + principal.subject + "' is not authorized for " +
                                          std::string(operation_display_name(op))));
  }
  co_return std::optional<A2aPrincipal>(std::move(principal));
}

// There are three answers: true, false for a task owned by someone else, and an error when the
// question can't be decided. Callers turn false into their own kind of not-found answer, so they
// must test the error and the bool separately.
boost::asio::awaitable<std::expected<bool, A2aError>> A2aServiceCore::check_task_access(
    const std::string& task_id, const std::optional<A2aPrincipal>& caller) const {
  // Without recorded owners there is nothing to compare a principal with. Anonymous callers are
  // let through, while authenticated ones get an error so that they don't mistake shared tasks for
  // private ones.
  if (!task_store->supports_ownership()) {
    if (!caller) co_return true;
    co_return std::unexpected(unsupported("authenticated task access requires ownership persistence"));
  }
  auto owner = co_await task_store->owner_of(task_id);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  // A null pointer stands for the anonymous caller. It points into the caller argument, which has
  // to stay alive only for this call.
  co_return owner_visible(*owner, caller ? &*caller : nullptr);
}

boost::asio::awaitable<TaskResult> A2aServiceCore::fetch_authorized_task(const std::string& task_id,
                                                                        const std::optional<A2aPrincipal>& caller) const {
  auto task = co_await task_store->get(task_id);
  if (!task) co_return std::unexpected(std::move(task.error()));
  // The store reports on two levels: the outer expected fails when the lookup itself failed, and
  // the inner optional is empty when no such task exists.
  if (!*task) co_return std::unexpected(task_not_found(task_id));
  auto allowed = co_await check_task_access(task_id, caller);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  // Same error as for a missing task, so a caller can't learn from the answer that another
  // caller's task exists.
  if (!*allowed) co_return std::unexpected(task_not_found(task_id));
  co_return std::move(**task);
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    core::append_debug_str(out, texts[i]);
  }
  out += "]";
  return out;
}

// Success requires an empty list; a single entry is enough to fail, and the error names all the
// requested ones.
std::expected<void, A2aError> check_requested_extensions(const std::vector<std::string>& extensions) {
  if (extensions.empty()) return {};
  return std::unexpected(A2aError::make(A2aErrorKind::ExtensionSupportRequired,
                                        "unsupported extensions requested: " + quoted_list(extensions)));
}

// One common mode is enough. With accepted ["image/png", "text/plain"] and an executor offering
// ["text/plain"], the second accepted entry matches and the call passes. The comparison is plain
// string equality, so case and parameters count.
std::expected<void, A2aError> check_accepted_output_modes(const A2aServiceCore& service,
                                                          const std::vector<std::string>& accepted) {
  if (accepted.empty()) return {};
  const std::vector<std::string> modes = service.executor->output_modes();
  for (const std::string& a : accepted)
    for (const std::string& m : modes)
      if (a == m) return {};
  return std::unexpected(A2aError::make(A2aErrorKind::ContentTypeNotSupported,
                                        "no overlap between acceptedOutputModes " + quoted_list(accepted) +
                                            " and this agent's " + quoted_list(modes)));
}

std::expected<AgentCard, A2aError> get_extended_agent_card(const A2aServiceCore& service) {
  if (!service.extended_card) {
    return std::unexpected(
        A2aError::make(A2aErrorKind::ExtendedAgentCardNotConfigured, "extended agent card is not configured"));
  }
  return *service.extended_card;
}

// The work falls into four stages: validate the request, settle the context and, for a
// continuation, take a snapshot of the task, run the executor, then store the result. The checks
// that need no store come first, so a malformed request fails before a context is claimed or the
// executor runs.
boost::asio::awaitable<SendOutcome> handle_send_outcome(const A2aServiceCore& service, const core::JsonText& params,
                                                        const std::optional<A2aPrincipal>& caller,
                                                        const std::vector<std::string>& extensions) {
  const std::optional<internal::Members> p = internal::members_of(params);
  const core::JsonText* message_value = member(p, "message");
  if (message_value == nullptr) {
    co_return std::unexpected(
        A2aError::invalid_params("params.message is required", "params.message", "required field is missing"));
  }
  auto read = read_validated_message(*message_value);
  if (!read) co_return std::unexpected(std::move(read.error()));
  Message message = std::move(*read);
  if (auto ok = check_requested_extensions(extensions); !ok) co_return std::unexpected(std::move(ok.error()));

  std::vector<std::string> accepted;
  // Blocking is the default, and a "blocking" member that is not a JSON boolean leaves it in
  // place. The JSON literal is compared as text, so only true turns into true.
  bool blocking = true;
  std::optional<std::uint64_t> history_length;
  if (const core::JsonText* config = member(p, "configuration")) {
    const std::optional<internal::Members> c = internal::members_of(*config);
    if (const core::JsonText* modes = member(c, "acceptedOutputModes")) {
      if (auto elements = internal::elements_of(*modes)) {
        for (const core::JsonText& e : *elements)
          if (auto s = internal::string_of(e)) accepted.push_back(std::move(*s));
      }
    }
    if (const core::JsonText* b = member(c, "blocking"); b && b->is_boolean()) blocking = b->text() == "true";
    // Affects the answer only: it is handed to trim_history after the task has been stored, so a
    // short requested history doesn't shorten the stored one.
    history_length = non_negative(c, "historyLength");
  }
  if (auto ok = check_accepted_output_modes(service, accepted); !ok) co_return std::unexpected(std::move(ok.error()));

  TaskStore& store = *service.task_store;
  // Refused before the executor runs, because a task made for an authenticated caller could not be
  // recorded as theirs afterwards.
  if (caller && !store.supports_ownership()) {
    co_return std::unexpected(unsupported("authenticated execution requires task ownership persistence"));
  }

  std::string context_id;
  // Filled only when the message continues an existing task. Later it also serves as the switch
  // between committing a continuation and creating a new task.
  std::optional<Task> snapshot;
  // Continuing a task: existence and access are settled before the context is compared, because
  // the mismatch error reveals the task's real context id and must reach only callers who may see
  // the task.
  if (message.task_id) {
    const std::string& task_id = *message.task_id;
    auto found = co_await store.get(task_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return std::unexpected(task_not_found(task_id));
    auto allowed = co_await service.check_task_access(task_id, caller);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    if (!*allowed) co_return std::unexpected(task_not_found(task_id));
    // A message that names a task but no context inherits the task's context. If it names both,
    // they must agree.
    if (!message.context_id) {
      context_id = (*found)->context_id;
    } else {
      if (auto reason = validate_context_id(*message.context_id)) co_return std::unexpected(context_id_error(*reason));
      if (*message.context_id != (*found)->context_id) {
        co_return std::unexpected(A2aError::invalid_params(
            "contextId '" + *message.context_id + "' does not match task '" + task_id + "', which belongs to context '" +
                (*found)->context_id + "'",
            "message.contextId", "does not match the named task's context"));
      }
      context_id = *message.context_id;
    }
    // Reads the task again because the access check may suspend, and the task can change or vanish
    // meanwhile. The state test and the snapshot both use this later read, so they describe the
    // same version.
    auto again = co_await store.get(task_id);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (!*again) co_return std::unexpected(task_not_found(task_id));
    // A finished task takes no more messages, and continuing needs a store that can commit
    // atomically, since the executor runs between this snapshot and the commit.
    if (is_terminal((*again)->status.state) || !store.supports_atomic_continuation()) {
      co_return std::unexpected(unsupported("task is terminal or store does not support atomic continuation"));
    }
    snapshot = std::move(**again);
  } else {
    if (message.context_id) {
      if (auto reason = validate_context_id(*message.context_id)) co_return std::unexpected(context_id_error(*reason));
      context_id = *message.context_id;
    } else {
      // With neither a task nor a context named, the conversation starts under a fresh id such as
      // "ctx-" followed by a UUID.
      auto generated = service.id_generator->next_id("ctx");
      if (!generated) co_return std::unexpected(std::move(generated.error()));
      context_id = std::move(*generated);
    }
    // A context belongs to the first caller that uses it: an executor keys its memory of
    // the conversation by this id, so another caller must not join it.
    if (store.supports_ownership()) {
      // Generated ids are claimed as well as supplied ones, so the caller owns the context before
      // the executor first sees it. Stores without ownership skip this, and by this point only
      // anonymous callers can be using one.
      auto claimed = co_await store.claim_context(context_id, caller);
      if (!claimed) co_return std::unexpected(std::move(claimed.error()));
      // Another caller's context is answered as if it did not exist, in line with the treatment of
      // hidden tasks.
      if (!*claimed) {
        co_return std::unexpected(A2aError::make(A2aErrorKind::TaskNotFound, "no context with id '" + context_id + "'"));
      }
    }
  }

  // Takes copies of the context id and the task id because both are still needed after the
  // executor returns; the accepted modes are moved, as nothing reads them again.
  RequestContext context{context_id, extensions, std::move(accepted), message.task_id, blocking};
  DroppingEventSink sink;
  ExecutorResult outcome = co_await service.executor->execute_as(std::move(context), message, sink, caller);
  // An executor error ends the call before anything is written to the task store, though a context
  // claimed above is not given back here.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  if (auto* task = std::get_if<Task>(&*outcome)) {
    // Overwrites whatever context the executor put in the task, so the stored task stays in the
    // context that was checked or claimed above.
    task->context_id = context_id;
    if (snapshot) {
      std::vector<Artifact> artifacts = task->artifacts ? std::move(*task->artifacts) : std::vector<Artifact>{};
      // Passes the snapshot from before the run together with the new message, status and
      // artifacts, and answers with the task the store returns. The executor's own history and
      // task id are not used on this path.
      auto committed = co_await store.commit_continuation(std::move(*snapshot), std::move(message),
                                                          std::move(task->status), std::move(artifacts));
      if (!committed) co_return std::unexpected(std::move(committed.error()));
      trim_history(*committed, history_length);
      co_return ExecutorOutcome(std::move(*committed));
    }
    // A new task may come without a history. The incoming message is appended after whatever the
    // executor supplied, so it is the last entry.
    if (!task->history) task->history.emplace();
    task->history->push_back(std::move(message));
    // The copy is made before the task is moved into the store, so that trimming the answer leaves
    // the stored history whole.
    Task answer = *task;
    std::expected<void, A2aError> created;
    if (store.supports_ownership()) {
      // The owner is recorded as part of creation, so there is no moment at which the task exists
      // without one.
      TaskOwner owner = owner_for(caller);
      created = co_await store.create_owned(std::move(*task), std::move(owner));
    } else {
      created = co_await store.create(std::move(*task));
    }
    if (!created) co_return std::unexpected(std::move(created.error()));
    trim_history(answer, history_length);
    co_return ExecutorOutcome(std::move(answer));
  }
  Message& reply = std::get<Message>(*outcome);
  // Direct message replies are not written to the task store, even when the request named a task.
  // A context id chosen by the executor is kept here, in contrast to the task case.
  if (!reply.context_id) reply.context_id = context_id;
  co_return std::move(*outcome);
}

boost::asio::awaitable<JsonResult> handle_send(const A2aServiceCore& service, const core::JsonText& params,
                                               const std::optional<A2aPrincipal>& caller,
                                               const std::vector<std::string>& extensions) {
  auto outcome = co_await handle_send_outcome(service, params, caller, extensions);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (const auto* task = std::get_if<Task>(&*outcome)) co_return json_of(*task);
  co_return json_of(std::get<Message>(*outcome));
}

namespace {

A2aError streaming_off() { return unsupported("this agent does not support streaming"); }

// The executor has finished by the time anything is published. Subscribers receive updates built
// from its final outcome, and the caller receives one event holding the whole task or message.
boost::asio::awaitable<JsonResult> send_streaming(const A2aServiceCore& service, const ParsedRequest& request,
                                                  const std::optional<A2aPrincipal>& caller) {
  if (!service.streaming) co_return std::unexpected(streaming_off());
  auto outcome = co_await handle_send_outcome(service, request.params, caller, request.extensions);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (auto* task = std::get_if<Task>(&*outcome)) {
    // Artifacts are published before the status, so a subscriber has the output in hand when it
    // sees a terminal state.
    auto channel = service.streams->channel_for(task->id);
    if (task->artifacts) {
      for (const Artifact& a : *task->artifacts) channel->publish(artifact_update(task->id, task->context_id, a));
    }
    channel->publish(status_update(task->id, task->context_id, task->status.state));
    // Gives up this function's hold on the channel before the registry is told that the task has
    // finished.
    channel.reset();
    if (is_terminal(task->status.state)) service.streams->task_finished(task->id);
    // The task is moved only here, after the events and the registry call above have read its ids
    // and status.
    co_return stream_event_to_json(StreamEvent(std::move(*task)));
  }
  co_return stream_event_to_json(StreamEvent(std::move(std::get<Message>(*outcome))));
}

// Reads filters leniently: a member that is missing, has the wrong type or fails to parse leaves
// its field at the default rather than failing the call. An unknown status name therefore lists
// tasks in all states.
TaskListQuery list_query(const core::JsonText& params) {
  const std::optional<internal::Members> p = internal::members_of(params);
  TaskListQuery q;
  if (const core::JsonText* v = member(p, "contextId")) q.context_id = internal::string_of(*v);
  if (const core::JsonText* v = member(p, "status"); v && v->is_string()) {
    if (auto state = from_value<TaskState>(*v)) q.state = *state;
  }
  if (const core::JsonText* v = member(p, "statusTimestampAfter")) {
    if (auto text = internal::string_of(*v)) {
      if (auto at = core::parse_rfc3339(*text)) q.status_timestamp_after = *at;
    }
  }
  // The default of 50 replaces only an absent or rejected value; an accepted number, zero
  // included, goes to the store as given.
  q.page_size = non_negative(p, "pageSize").value_or(50);
  if (const core::JsonText* v = member(p, "pageToken")) q.page_token = internal::string_of(*v);
  if (const core::JsonText* v = member(p, "includeArtifacts"); v && v->is_boolean()) q.include_artifacts = v->text() == "true";
  q.history_length = non_negative(p, "historyLength");
  return q;
}

boost::asio::awaitable<JsonResult> list_tasks(const A2aServiceCore& service, const ParsedRequest& request,
                                              const std::optional<A2aPrincipal>& caller) {
  TaskListQuery query = list_query(request.params);
  std::expected<TaskPage, A2aError> page;
  // An ownership-aware store gets the caller even when anonymous and does the filtering itself, so
  // that page contents and totals come from one place. Without ownership only anonymous callers
  // may list.
  if (service.task_store->supports_ownership()) {
    page = co_await service.task_store->list_owned(std::move(query), caller);
  } else if (caller) {
    co_return std::unexpected(unsupported("authenticated listing requires task ownership persistence"));
  } else {
    page = co_await service.task_store->list(std::move(query));
  }
  if (!page) co_return std::unexpected(std::move(page.error()));
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("nextPageToken");
  w.string(page->next_page_token);
  w.key("pageSize");
  // Reports how many tasks this page holds, not the size asked for: a request for 50 that finds 3
  // answers 3. totalSize below comes from the store.
  w.u64(page->tasks.size());
  w.key("tasks");
  w.begin_array();
  for (const Task& t : page->tasks) core::JsonCodec<Task>::write(w, t);
  w.end_array();
  w.key("totalSize");
  w.u64(page->total_size);
  w.end_object();
  co_return out;
}

boost::asio::awaitable<JsonResult> subscribe_to_task(const A2aServiceCore& service, const ParsedRequest& request,
                                                     const std::optional<A2aPrincipal>& caller) {
  if (!service.streaming) co_return std::unexpected(streaming_off());
  auto id = require_string_param(request.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto allowed = co_await service.check_task_access(*id, caller);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  // Stays empty both when access is denied and when the store has no such task, so the two look
  // the same to the stream registry.
  std::optional<Task> task;
  if (*allowed) {
    auto got = co_await service.task_store->get(*id);
    if (!got) co_return std::unexpected(std::move(got.error()));
    task = std::move(*got);
  }
  // The registry decides whether the task can be subscribed to. The dereference in the return
  // below relies on it answering a null task with an error.
  auto subscription = service.streams->subscribe(task ? &*task : nullptr);
  if (!subscription) co_return std::unexpected(std::move(subscription.error()));
  co_return stream_event_to_json(StreamEvent(std::move(*task)));
}

// Create is handled first because its parameters are a whole configuration; the other three share
// the reading of "taskId" and, except for List, "id". The registry calls carry the owner as well
// as the task id, so access to the task is not the only key to a configuration.
boost::asio::awaitable<JsonResult> push_method(const A2aServiceCore& service, const ParsedRequest& request,
                                               const std::optional<A2aPrincipal>& caller) {
  PushRegistry& registry = *service.push_configs;
  const PushOwner owner = push_owner_for(caller);
  if (request.method == A2aMethod::CreateTaskPushNotificationConfig) {
    auto config = parse_push_config_params(request.params);
    if (!config) co_return std::unexpected(std::move(config.error()));
    // Fetched only to prove that the task exists and is visible to the caller before a
    // configuration is stored for it; the task itself is not used.
    auto task = co_await service.fetch_authorized_task(config->task_id, caller);
    if (!task) co_return std::unexpected(std::move(task.error()));
    auto stored = registry.set(std::move(*config), owner);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return push_config_view(*stored);
  }
  auto task_id = require_string_param(request.params, "taskId");
  if (!task_id) co_return std::unexpected(std::move(task_id.error()));
  std::optional<std::string> id;
  if (request.method != A2aMethod::ListTaskPushNotificationConfigs) {
    auto got = require_string_param(request.params, "id");
    if (!got) co_return std::unexpected(std::move(got.error()));
    id = std::move(*got);
  }
  auto allowed = co_await service.check_task_access(*task_id, caller);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  switch (request.method) {
    case A2aMethod::GetTaskPushNotificationConfig: {
      // Denied access takes the form of each method's empty answer: not found for Get, an empty
      // array for List and removed false for Delete.
      if (!*allowed) {
        co_return std::unexpected(
            A2aError::make(A2aErrorKind::TaskNotFound, "no push config '" + *id + "' for task '" + *task_id + "'"));
      }
      auto config = registry.get(*task_id, *id, owner);
      if (!config) co_return std::unexpected(std::move(config.error()));
      co_return push_config_view(*config);
    }
    case A2aMethod::ListTaskPushNotificationConfigs: {
      std::string out = R"({"configs":[)";
      if (*allowed) {
        bool first = true;
        // The comma goes before each entry but the first, which keeps the array valid for zero,
        // one or more configurations.
        for (const auto& c : registry.list(*task_id, owner)) {
          if (!first) out += ',';
          first = false;
          out += push_config_view(c);
        }
      }
      out += R"(],"nextPageToken":""})";
      co_return out;
    }
    // Delete is what remains here. The id is set, because List is the one method that skips
    // reading it. The && keeps the registry untouched when access is denied.
    default: {
      const bool removed = *allowed && registry.remove(*task_id, *id, owner);
      co_return std::string(removed ? R"({"removed":true})" : R"({"removed":false})");
    }
  }
}

}  // namespace

// The service pointer and the request are taken by value so that the coroutine's frame owns them
// across suspensions; the handlers below hold references into that frame.
boost::asio::awaitable<JsonResult> dispatch(std::shared_ptr<const A2aServiceCore> service, ParsedRequest request,
                                            A2aMethod method) {
  const A2aServiceCore& s = *service;
  // push_method chooses its branch from request.method, so it has to agree with the method this
  // route was registered for.
  request.method = method;
  // Runs before any parameter is read, so a refused caller gets the refusal and not an error about
  // its parameters.
  auto caller = co_await s.authorize_call(request.authorization, method);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  switch (method) {
    case A2aMethod::SendMessage: co_return co_await handle_send(s, request.params, *caller, request.extensions);
    case A2aMethod::SendStreamingMessage: co_return co_await send_streaming(s, request, *caller);
    case A2aMethod::GetTask: {
      auto id = require_string_param(request.params, "id");
      if (!id) co_return std::unexpected(std::move(id.error()));
      const auto p = internal::members_of(request.params);
      const std::optional<std::uint64_t> history_length = non_negative(p, "historyLength");
      auto task = co_await s.fetch_authorized_task(*id, *caller);
      if (!task) co_return std::unexpected(std::move(task.error()));
      // Trims the fetched copy after the access check; the stored task keeps its history.
      trim_history(*task, history_length);
      co_return json_of(*task);
    }
    case A2aMethod::ListTasks: co_return co_await list_tasks(s, request, *caller);
    case A2aMethod::CancelTask: {
      auto id = require_string_param(request.params, "id");
      if (!id) co_return std::unexpected(std::move(id.error()));
      // Checks existence and visibility before the status is changed. The fetched copy is then
      // dropped, and the answer is the updated task from the store.
      auto task = co_await s.fetch_authorized_task(*id, *caller);
      if (!task) co_return std::unexpected(std::move(task.error()));
      auto updated = co_await s.task_store->update_status(*id, TaskState::Canceled, std::nullopt);
      if (!updated) co_return std::unexpected(std::move(updated.error()));
      // Reached only after the store has accepted the cancellation, so a failed update leaves the
      // task's streams open.
      s.streams->task_finished(*id);
      co_return json_of(*updated);
    }
    case A2aMethod::SubscribeToTask: co_return co_await subscribe_to_task(s, request, *caller);
    case A2aMethod::GetExtendedAgentCard: {
      auto card = get_extended_agent_card(s);
      if (!card) co_return std::unexpected(std::move(card.error()));
      co_return std::string(serialize(*card).text());
    }
    default: co_return co_await push_method(s, request, *caller);
  }
}

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new method here. The final return covers values outside the enum.
bool answers_method(const A2aServiceCore& service, A2aMethod method) noexcept {
  switch (method) {
    case A2aMethod::SendMessage:
    case A2aMethod::GetTask:
    case A2aMethod::ListTasks:
    case A2aMethod::CancelTask: return true;
    case A2aMethod::GetExtendedAgentCard: return service.extended_card.has_value();
    case A2aMethod::CreateTaskPushNotificationConfig:
    case A2aMethod::GetTaskPushNotificationConfig:
    case A2aMethod::ListTaskPushNotificationConfigs:
    case A2aMethod::DeleteTaskPushNotificationConfig: return service.push_notifications;
    case A2aMethod::SendStreamingMessage:
    case A2aMethod::SubscribeToTask: return service.streaming;
  }
  return false;
}

// A new method needs an entry in this list as well as a case in answers_method; without the entry
// it never gets a route.
std::vector<A2aMethod> registered_methods(const A2aServiceCore& service) {
  static constexpr A2aMethod kOrder[] = {
      A2aMethod::SendMessage,          A2aMethod::GetTask,
      A2aMethod::ListTasks,            A2aMethod::CancelTask,
      A2aMethod::GetExtendedAgentCard, A2aMethod::CreateTaskPushNotificationConfig,
      A2aMethod::GetTaskPushNotificationConfig, A2aMethod::ListTaskPushNotificationConfigs,
      A2aMethod::DeleteTaskPushNotificationConfig, A2aMethod::SendStreamingMessage,
      A2aMethod::SubscribeToTask};
  std::vector<A2aMethod> out;
  for (A2aMethod m : kOrder)
    if (answers_method(service, m)) out.push_back(m);
  return out;
}

// The set of methods and the version are read once, here. Changing streaming, push_notifications,
// extended_card or protocol_version afterwards doesn't alter a table already built.
RouteTable build_route_table(std::shared_ptr<const A2aServiceCore> service) {
  RouteTable table;
  const ProtocolVersion v = service->protocol_version;
  for (A2aMethod m : registered_methods(*service)) {
    // Captures the shared pointer and the method by value, so a handler copied out of the table
    // still works after the table is gone.
    auto handler = std::make_shared<const RouteHandler>([service, m](ParsedRequest request) {
      return dispatch(service, std::move(request), m);
    });
    table.insert_or_assign(RouteKey{v.major, v.minor, m}, std::move(handler));
  }
  return table;
}

}  // namespace rudivir::a2a
