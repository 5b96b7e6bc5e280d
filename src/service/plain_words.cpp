/*
 * Turns an error into what happened and what to do about it. WordsFor picks the pair by the
 * error's kind and fills in the address or the error's own text where the sentence takes them; two
 * helpers shape those pieces so that they fit mid-sentence. Sentence then joins the pair and
 * supplies the full stop that the first half is kept without. Nothing is stored between calls.
 */
#include "service/plain_words.hpp"

#include "base/text.hpp"

namespace service {

using base::ErrorKind;

namespace {

// "at 10.0.0.5:5038", or nothing without an address.
std::string At(std::string_view address) {
  return address.empty() ? std::string() : " at " + std::string(address);
}

// An error's text without an "Error: " of its own and without its closing full stop.
std::string Bare(std::string_view error_text) {
  std::string text(base::WithoutErrorPrefix(error_text));
  // One full stop goes, because the text ends up inside brackets or before the stop that Sentence
  // adds. An empty text passes through unchanged.
  if (text.ends_with('.')) text.pop_back();
  return text;
}

}  // namespace

// With no advice the result ends right after the first half's full stop, with no trailing space.
std::string PlainWords::Sentence() const { return todo.empty() ? what + "." : what + ". " + todo; }

PlainWords WordsFor(const base::Error& error, std::string_view address) {
  constexpr std::string_view kManager =
      "that Asterisk's manager interface is enabled (manager.conf: enabled = yes, "
      "port = 5038)";
  // No default label: a kind that is not listed leaves the switch and is said by its own text at
  // the end, as kOther is.
  switch (error.Kind()) {
    case ErrorKind::kAddress:
      return {"The exchange's address is not complete (" + Bare(error.Text()) + ")",
              "Enter its IP address and its port in the settings."};
    case ErrorKind::kUnknownHost:
      return {"The exchange's name" + At(address) + " is not known on this computer",
              "Check the IP address in the settings, or enter the exchange's number "
              "(such as 192.168.1.10) instead of its name."};
    case ErrorKind::kRefused:
      return {"Nothing answers" + At(address) + ": the connection was refused",
              "Check the port in the settings, and " + std::string(kManager) + "."};
    case ErrorKind::kUnreachable:
      return {"The exchange cannot be reached" + At(address),
              "Check the IP address in the settings, and that this computer is on the "
              "exchange's network."};
    case ErrorKind::kDialTimeout:
      return {"The exchange did not answer" + At(address) + " in time",
              "Check the IP address, and that no firewall blocks the port."};
    // This sentence names no cause, so the error's text is quoted in brackets, unlike the more
    // specific dialling failures above.
    case ErrorKind::kDial:
      return {
          "The exchange cannot be reached" + At(address) + " (" + Bare(error.Text()) + ")",
          "Check the IP address and the port in the settings, and " + std::string(kManager) + "."};
    case ErrorKind::kClosedAtLogin:
      return {"Something" + At(address) + " answered, then hung up before the login",
              "The port may belong to another service, or the manager interface is disabled or "
              "does not permit this computer: check the port, and manager.conf (enabled, "
              "permit)."};
    case ErrorKind::kLoginTimeout:
      return {"The exchange" + At(address) + " did not answer the login in time",
              "Check that the port is the manager interface's; Belvoran tries again."};
    case ErrorKind::kLoginRefused:
      return {"The exchange refused the login",
              "Check the login and the password: they are those of a user in Asterisk's "
              "manager.conf."};
    case ErrorKind::kPingTimeout:
      return {"The exchange stopped answering",
              "Belvoran connects again by itself; if this keeps happening, check the network "
              "between this computer and the exchange."};
    case ErrorKind::kLineTooLong:
      return {"The exchange sent a line too long to read",
              "Check that the port is the manager interface's and not another service's."};
    case ErrorKind::kPeerClosed:
      return {"The exchange closed the connection",
              "Belvoran connects again by itself; if this keeps happening, check that the "
              "exchange is running and allows this manager user."};
    case ErrorKind::kLineWithoutColon:
      return {"The exchange sent something that is not the manager interface's language (" +
                  Bare(error.Text()) + ")",
              "Check that the port is the manager interface's and not another service's."};
    case ErrorKind::kConnection:
      return {"The connection to the exchange failed (" + Bare(error.Text()) + ")",
              "Belvoran connects again by itself; if this keeps happening, check the network "
              "between this computer and the exchange."};
    case ErrorKind::kMakeFolder:
      return {"The calls folder cannot be made (" + Bare(error.Text()) + ")",
              "Check the calls folder in the settings: its drive must exist and Belvoran must "
              "be allowed to write there. Calls wait and are written once it works."};
    // Seven kinds share one answer; the bracketed error text is the only part that can differ.
    case ErrorKind::kOpen:
    case ErrorKind::kRead:
    case ErrorKind::kWrite:
    case ErrorKind::kSync:
    case ErrorKind::kRename:
    case ErrorKind::kReadLink:
    case ErrorKind::kTruncate:
      return {"A file cannot be written (" + Bare(error.Text()) + ")",
              "Check that the calls folder exists, that Belvoran may write there and that the "
              "disk has room. Calls wait and are written once it works."};
    case ErrorKind::kOther:
      break;
  }
  // Here the error's text is the whole message: "Disk full." loses its stop in Bare and gets it
  // back in Sentence, which adds nothing more as the advice is empty.
  return {Bare(error.Text()), ""};
}

}  // namespace service
