// Plain words for the errors a user can meet: what happened and what to do, chosen by the
// error's kind (base::ErrorKind), never by its text. The page, /status.json's statusText and
// the activity log say these; standard output keeps the system's own text.
//
// This is the one place that turns a kind into words: a new kind (an end reason of a
// connection, say) gets its words here and every reader shows them.
//
// Pure functions; safe to call from any task.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace service {

struct PlainWords {
  std::string what;  // what happened, a sentence without its full stop
  std::string todo;  // what to do about it, whole sentences; may be empty
  // "what. todo"
  std::string Sentence() const;
};

// The words for `error`, met while dialling or following the exchange at `address` (may be
// empty). An error of a kind without words of its own (kOther: the program's own fixed
// messages, which are plain already) is said by its text.
PlainWords WordsFor(const base::Error& error, std::string_view address);

}  // namespace service
