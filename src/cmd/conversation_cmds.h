// The conversation commands of the REPL that run a turn of their own or
// reshape the conversation: /compact (the history replaced by a summary the
// model writes), /rewind (files, and optionally the conversation, back to the
// state before a turn), /review (a code review of the working tree's
// changes) and /init (the model writes AGENTS.md). Rows of the slash-command
// table; they write to standard error only.
//
// The prompts they send are fixed English texts. Their turns run through
// SlashEnv::run_turn, so Ctrl-C, the console and the checkpoint turn (named
// after the command through ReplState::label) behave as for a typed prompt.
//
// Thread-safety: none; the REPL thread calls everything here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cmd/slash.h"
#include "wire/chat.h"

namespace vrn::cmd {

// The conversation's size: code points of every content plus the bytes of
// every tool call's arguments. Shown divided by 3 as approximate tokens.
std::size_t SizeEstimate(const std::vector<wire::ChatMessage>& history);

// The prompt of /compact; a non-empty `focus` adds the line naming it.
std::string CompactPrompt(const std::vector<std::string>& focus);

// The prompt of /review against `base`: the diff inline, or, when it is
// longer than 122 880 bytes (`diff_bytes`), the statistics in its place;
// then the untracked files, if any.
std::string ReviewPrompt(const std::string& base, const std::string& diff, std::size_t diff_bytes,
                         const std::string& stat, const std::string& untracked);

// The prompt of /init.
std::string InitPrompt();

void CompactCommand(SlashEnv& env, const std::vector<std::string>& args);
void RewindCommand(SlashEnv& env, const std::vector<std::string>& args);
void ReviewCommand(SlashEnv& env, const std::vector<std::string>& args);
void InitCommand(SlashEnv& env, const std::vector<std::string>& args);

}  // namespace vrn::cmd
