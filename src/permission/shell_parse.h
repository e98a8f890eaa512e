// The shell splitter: a command line into segments of words, without
// running or expanding anything.
//
// It reads the POSIX-shell syntax a model writes in practice: the operators
// ||, |, |&, &&, ;, & and line breaks; subshells and brace groups; single
// and double quotes, backslash escapes and line continuations; redirections
// with their descriptors; here-documents (their bodies are data, not
// commands); comments; the control keywords that only precede a command
// (if, then, while, do, ...). Command and process substitutions ($(...),
// `...`, <(...), >(...)) are flagged and their inner text is split too, so
// the commands inside are seen. Words keep the text after quote removal;
// expansions ($NAME, ${...}) stay as written and are marked.
//
// It fails closed: whatever it does not model (unbalanced quotes or
// parentheses, case/for/function syntax, arithmetic commands, ANSI-C
// quoting, ...) sets `opaque`, and the classifier then never treats the
// command as read-only. Parsing never fails and is linear in the input
// (nesting is bounded).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrn::permission {

struct Word {
  std::string text;       // after quote removal; expansions kept as written
  std::string pattern;    // fnmatch pattern: quoted glob characters escaped
  bool quoted = false;    // some part was quoted or escaped
  bool glob = false;      // an unquoted *, ? or [
  bool brace = false;     // an unquoted {...} with "," (brace expansion)
  bool expands = false;   // contains $NAME, ${...}, $'...' or a substitution
  bool leading_var = false;          // the word begins with an expansion
  std::vector<std::string> vars;     // names of the variables expanded
};

struct Redirect {
  std::string op;   // ">", ">>", ">|", "&>", "&>>", "<", "<>", "<<", "<<<", ">&", "<&"
  Word target;      // the file, descriptor or here-document delimiter
  bool Writes() const { return op != "<" && op != "<<" && op != "<<<" && op != "<&"; }
  // A duplication or closing of a descriptor (2>&1, >&-), not a file.
  bool Dup() const;
};

struct Segment {
  std::vector<Word> words;           // control keywords dropped
  std::vector<Redirect> redirects;
  std::string op_before;             // the operator that joined it to the previous one
  int depth = 0;                     // 0 at top level; substitutions and `sh -c` are deeper
  bool from_substitution = false;    // the inner text of $(...), `...`, <(...) or >(...)
};

struct Parsed {
  std::vector<Segment> segments;
  bool substitution = false;  // a command or process substitution somewhere
  bool opaque = false;        // something the splitter does not model
  std::string why_opaque;     // the first reason, for explanations
};

// Splits `command`. `depth` is the nesting level of the text (0 for the
// command the model gave).
Parsed ParseCommand(std::string_view command, int depth = 0);

// The words of a segment's text joined by single blanks.
std::string JoinWords(const std::vector<Word>& words, size_t from = 0);

}  // namespace vrn::permission
