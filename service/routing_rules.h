#pragma once
// The router's rules: who may send what, where a request to a plug-in goes and which answers pass.
// Each is a plain function of the requester record, the message and a read-only view of the
// plug-in table, with the accounts it asks about given by an Accounts door; the router applies
// them to every message it receives.
#include <cstdint>
#include <optional>
#include <string>

#include "messaging/Message.h"
#include "messaging/MessageActor.h"
#include "service/ServiceSecurity.h"
#include "service/plugin_flags.h"

namespace tessaband::helmswardk::rules {

// What the rules read of the plug-in table and its end points.
class PluginTableView {
 public:
  virtual ~PluginTableView() = default;
  // The plug-in's flags (a plug-in the table does not hold has none set).
  virtual PluginFlags flagsOf(const std::wstring& plugin) const = 0;
  // Whether the end point is in the table with a live process.
  virtual bool isRunning(const plugin::MessageActor& actor) const = 0;
  // The live process registered for the end point; 0 when it has none.
  virtual std::uint32_t registeredProcessId(const plugin::MessageActor& actor) const = 0;
};

// Whether the requester may put the message into the service's queue: root sends anything; another
// account only what comes from its own end points (a request whose source is under its name; an
// answer whose answering end point is its own or was addressed without a user); a uid without an
// account nothing.
bool maySend(const security::Requester& requester, const plugin::Message& message);

// Whether the requester may name the "process_owner" of its request: root names any user, another
// account only itself.
bool mayNameProcessOwner(const security::Requester& requester, const plugin::Message& message);

// A request to a plug-in: the instance it goes to, or the details of its 403.
struct Route {
  std::optional<plugin::MessageActor> target;
  std::wstring refusal;
};

// Where a request to another plug-in goes. Refused ("<resource> is not allowed for this account"):
// a "process_owner" the requester may not name; a "/system/" request (those are the service's);
// for an account other than root, a target of another account, or the service account's instance
// of a plug-in that serves root alone. The target: the end point as addressed when it names a
// user; else the instance of the user that "process_owner" names (for an administrator, whose
// instance would run as root, the service account's running instance of a plug-in that keeps one
// for the machine when the administrator's does not run); else a running instance of the
// requester's account, of no user or of the service account, in that order; else the instance of
// the "process_owner" given, or of the service account.
Route routeRequest(const security::Requester& requester, const plugin::Message& request,
                   const PluginTableView& table, const security::Accounts& accounts);

// What becomes of an answer to a plug-in.
enum class AnswerVerdict {
  pass,
  // An account's answer names another account's file (which the receiving plug-in would delete as
  // its own): an Accept or Progress is dropped, a final answer replaced by a 403.
  drop,
  refuse,
};
// `stream` receives the name of the data stream that names another account's file.
AnswerVerdict answerVerdict(const security::Requester& requester, const plugin::Message& answer,
                            const security::Accounts& accounts, std::wstring* stream = nullptr);

// Whether an answer is its request's last (Complete or Error).
bool isFinalAnswer(const plugin::Message& answer);

}  // namespace tessaband::helmswardk::rules
