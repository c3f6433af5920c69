#pragma once

// A plain Chinese sentence for every failure the screens show: what happened and what to do.
// The notice keeps the failure's own text; the sentence follows it on a line of its own.
// Chosen from the failure's kind and cause (error.h), never from its English text; only what
// a server's command printed is read, because that is all a server tells of why `date` or
// sudo refused.

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace sshclock {

struct ExplanationRow {
    std::string_view kind; // the error kind; empty for a row that holds for any kind
    Cause cause;           // Cause::Unspecified: the row for the kind whatever the cause
    std::string_view text;
};

// Every row, most specific first within each kind.
std::span<const ExplanationRow> explanationRows();

// The sentence for a kind and cause: the row for both, else the kind's row for any cause,
// else a row for the cause under any kind; empty when there is none.
std::string explain(std::string_view kind, Cause cause);

// The sentence for a caught failure (an Error by its kind and cause); empty for anything else.
std::string explainFailure(std::exception_ptr failure);

// Why a clock-setting command that ran ended with a non-zero exit status, from that status and
// what it printed (sudo's and date's own messages, in the C locale a login shell gets).
Cause causeOfCommandFailure(int exitStatus, std::string_view output);

} // namespace sshclock
