#include "service/routing_rules.h"

#include <algorithm>
#include <vector>

#include "messaging/MessageResponse.h"
#include "service/ServiceDefs.h"

namespace tessaband::helmswardk::rules {

using plugin::Message;
using plugin::MessageActor;
using security::Requester;

namespace {

constexpr wchar_t kSystemResourcePrefix[] = L"/system/";
constexpr std::size_t kSystemResourcePrefixLength = sizeof(kSystemResourcePrefix) / sizeof(wchar_t) - 1;

// The non-empty string "process_owner" of the message, or an empty one.
std::wstring namedProcessOwner(const Message& message) {
  return message.getDataType(kKeyProcessOwner) == Message::DATA_STRING
             ? message.getStringData(kKeyProcessOwner)
             : std::wstring();
}

MessageActor resolveTarget(const Requester& requester, const Message& request, const PluginTableView& table,
                           const security::Accounts& accounts) {
  const MessageActor to = request.to();
  if (!to.user().empty()) return to;
  const std::wstring service = accounts.localSystemName();
  // A request that names its requester's user goes to that user's instance, started when none
  // runs (who may name whom is decided before).
  const std::wstring owner = namedProcessOwner(request);
  if (!owner.empty()) {
    MessageActor named(to.plugin(), owner);
    if (table.isRunning(named)) return named;
    // An administrator's instance would run as root. A plug-in that keeps one instance per machine
    // ends such a second start at once, so the service account's running instance takes the
    // request, as it would when addressed by name. A per-user plug-in gets the user's own.
    if (table.flagsOf(to.plugin()).oneInstancePerMachine) {
      const bool administrator = !requester.isRoot() && owner == requester.account
                                     ? requester.administrator()
                                     : accounts.isAdministrator(owner);
      MessageActor machine(to.plugin(), service);
      if (administrator && table.isRunning(machine)) return machine;
    }
    return named;
  }
  // Otherwise to a running instance of the sending account, or of root; never to another
  // account's.
  std::vector<std::wstring> users{requester.account};
  for (const std::wstring& u : {std::wstring(), service})
    if (std::find(users.begin(), users.end(), u) == users.end()) users.push_back(u);
  for (const std::wstring& user : users) {
    MessageActor candidate(to.plugin(), user);
    if (table.isRunning(candidate)) return candidate;
  }
  // Failing both, the instance of the owner given (an empty one names no user) or of the
  // service's own account.
  if (request.getDataType(kKeyProcessOwner) == Message::DATA_STRING)
    return MessageActor(to.plugin(), request.getStringData(kKeyProcessOwner));
  return MessageActor(to.plugin(), service);
}

}  // namespace

bool maySend(const Requester& requester, const Message& message) {
  if (requester.isRoot()) return true;
  if (requester.account.empty()) return false;
  // A response keeps the to and from of its request: its target is the end point that answers,
  // named as the requester wrote it, so without a user when the request was addressed to any
  // instance of the plug-in.
  if (message.hasResponse()) return message.to().user() == requester.account || message.to().user().empty();
  return message.from().user() == requester.account;
}

bool mayNameProcessOwner(const Requester& requester, const Message& message) {
  const std::wstring owner = namedProcessOwner(message);
  if (owner.empty() || requester.isRoot()) return true;
  return !requester.account.empty() && owner == requester.account;
}

Route routeRequest(const Requester& requester, const Message& request, const PluginTableView& table,
                   const security::Accounts& accounts) {
  const Route refused{std::nullopt, request.resource() + L" is not allowed for this account"};
  if (!mayNameProcessOwner(requester, request)) return refused;
  // The system requests of a plug-in are the service's own.
  if (request.resource().compare(0, kSystemResourcePrefixLength, kSystemResourcePrefix) == 0) return refused;
  const MessageActor target = resolveTarget(requester, request, table, accounts);
  // An account's requests reach its own instances and the service account's machine-wide ones,
  // never another account's, running or not, and never the service account's instance of a plug-in
  // that serves root alone.
  if (!requester.isRoot()) {
    const std::wstring service = accounts.localSystemName();
    const std::wstring& user = target.user();
    if ((!user.empty() && user != requester.account && user != service) ||
        (user == service && table.flagsOf(target.plugin()).servesRootOnly))
      return refused;
  }
  return Route{target, std::wstring()};
}

bool isFinalAnswer(const Message& answer) {
  if (!answer.hasResponse()) return false;
  const auto type = answer.getResponse()->getType();
  return type != plugin::MessageResponse::TYPE_ACCEPT && type != plugin::MessageResponse::TYPE_PROGRESS;
}

AnswerVerdict answerVerdict(const Requester& requester, const Message& answer,
                            const security::Accounts& accounts, std::wstring* stream) {
  // The service deletes only the answering account's files of an answer to its own request.
  if (requester.isRoot() || answer.from().plugin() == kServiceProgramName) return AnswerVerdict::pass;
  // The receiving plug-in deletes an answer's data-stream files as its own: it cannot tell who
  // answered.
  const auto named = accounts.streamOfAnotherAccount(answer, requester.uid);
  if (!named) return AnswerVerdict::pass;
  if (stream) *stream = *named;
  return isFinalAnswer(answer) ? AnswerVerdict::refuse : AnswerVerdict::drop;
}

}  // namespace tessaband::helmswardk::rules
