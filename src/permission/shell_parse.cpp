/*
 * Splits a shell command line into segments of words and redirections in one left-to-right scan,
 * without running or expanding anything. Step reads one construct at the cursor i_ and dispatches
 * to the quote, expansion (Dollar), operator and redirection handlers. Characters build up in
 * word_ until EndWord moves it to words_; EndSegment then packs words_ and redirects_ into a
 * Segment tagged with the operator that ended the previous one. Substitution text is parsed again
 * by a fresh Parser at depth+1, and its segments wait in inner_ until the enclosing segment
 * closes. Anything not modelled sets opaque and keeps the first reason.
 */
#include "permission/shell_parse.h"

#include <algorithm>
#include <cctype>

namespace vrn::permission {
namespace {

// Run at a depth above this marks the result opaque and parses nothing, which bounds recursion
// through nested substitutions.
constexpr int kMaxDepth = 8;

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool IsMeta(char c) {
  return IsBlank(c) || c == '\n' || c == '|' || c == '&' || c == ';' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}

// text gets the character as is; pattern escapes quoted glob characters and backslash so fnmatch
// matches them literally, e.g. a quoted '*' gives text "*" and pattern "\*".
void AddLiteral(Word& w, char c, bool quoted) {
  w.text += c;
  if (quoted && (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')) w.pattern += '\\';
  w.pattern += c;
  if (quoted) w.quoted = true;
}

class Parser {
 public:
  Parser(std::string_view s, int depth, Parsed& out) : s_(s), depth_(depth), out_(out) {}

  // The final EndWord and EndSegment flush the last command. They must run before the balance
  // checks because a trailing "(" or "<<" is only counted once it has been read.
  void Run() {
    if (depth_ > kMaxDepth) {
      Opaque("nesting too deep");
      return;
    }
    while (i_ < s_.size()) Step();
    EndWord();
    EndSegment("");
    if (parens_ != 0) Opaque("unbalanced parentheses");
    if (!pending_heredocs_.empty()) Opaque("here-document without its body");
  }

 private:
  // Only the first reason is kept, since why_opaque is assigned only while opaque is still false.
  void Opaque(const char* why) {
    if (!out_.opaque) out_.why_opaque = why;
    out_.opaque = true;
  }

  void Step() {
    char c = s_[i_];
    if (IsBlank(c)) {
      EndWord();
      ++i_;
      return;
    }
    if (c == '\n') {
      EndWord();
      // A line break ends the segment with "\n" as its operator. Then the bodies of any
      // here-documents opened on that line are skipped as data.
      EndSegment("\n");
      ++i_;
      ReadHeredocBodies();
      return;
    }
    // '#' starts a comment only at the start of a word, so "a#b" stays one word. The newline is
    // left for the next Step so the segment still ends there.
    if (c == '#' && !in_word_) {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      return;
    }
    if (c == '\\') {
      // Backslash-newline is a line continuation and disappears. Any other escaped character
      // becomes a quoted literal.
      if (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
        return;
      }
      in_word_ = true;
      if (i_ + 1 < s_.size()) AddLiteral(word_, s_[i_ + 1], true);
      i_ += 2;
      return;
    }
    if (c == '\'') {
      // Setting in_word_ first makes an empty '' produce a quoted empty word instead of nothing.
      in_word_ = true;
      size_t end = s_.find('\'', i_ + 1);
      if (end == std::string_view::npos) {
        Opaque("unbalanced single quote");
        // An unterminated quote takes the rest of the input as quoted text and marks the result
        // opaque.
        for (size_t k = i_ + 1; k < s_.size(); ++k) AddLiteral(word_, s_[k], true);
        word_.quoted = true;
        i_ = s_.size();
        return;
      }
      for (size_t k = i_ + 1; k < end; ++k) AddLiteral(word_, s_[k], true);
      word_.quoted = true;
      i_ = end + 1;
      return;
    }
    if (c == '"') {
      in_word_ = true;
      word_.quoted = true;
      ++i_;
      while (i_ < s_.size() && s_[i_] != '"') {
        char d = s_[i_];
        // Inside double quotes a backslash escapes only $, `, ", backslash and newline. Before any
        // other character the backslash itself is kept, so "\n" yields the two characters
        // backslash and n.
        if (d == '\\' && i_ + 1 < s_.size()) {
          char n = s_[i_ + 1];
          if (n == '\n') {
            i_ += 2;
            continue;
          }
          if (n == '$' || n == '`' || n == '"' || n == '\\') {
            AddLiteral(word_, n, true);
            i_ += 2;
            continue;
          }
          AddLiteral(word_, d, true);
          ++i_;
          continue;
        }
        // $ and ` still expand inside double quotes; Dollar(true) advances i_ itself.
        if (d == '$' || d == '`') {
          Dollar(true);
          continue;
        }
        AddLiteral(word_, d, true);
        ++i_;
      }
      if (i_ >= s_.size()) {
        Opaque("unbalanced double quote");
        return;
      }
      ++i_;
      return;
    }
    if (c == '$' || c == '`') {
      Dollar(false);
      return;
    }
    if (c == '|' || c == '&' || c == ';') {
      Operator();
      return;
    }
    if (c == '(') {
      // A '(' inside a word is marked opaque, and the word is ended so the subshell text is not
      // glued onto it.
      if (in_word_) {
        // name() function definitions, extended globs: not modelled.
        Opaque("parenthesis inside a word");
        EndWord();
      }
      // "((" is marked as arithmetic, but it is still counted as an ordinary '(' for balance.
      if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') Opaque("arithmetic command");
      EndSegment("(");
      ++parens_;
      ++i_;
      return;
    }
    if (c == ')') {
      EndWord();
      EndSegment(")");
      // After a stray ')' the counter is reset to 0 so the final balance check does not report it
      // a second time.
      if (--parens_ < 0) {
        Opaque("unbalanced parentheses");
        parens_ = 0;
      }
      ++i_;
      return;
    }
    if (c == '<' || c == '>') {
      Redirection();
      return;
    }
    if (c == '{' && !in_word_) {
      // A brace group word "{" or a brace expansion.
      if (i_ + 1 >= s_.size() || IsBlank(s_[i_ + 1]) || s_[i_ + 1] == '\n') {
        EndSegment("{");
        ++i_;
        return;
      }
    }
    if (c == '{' || c == '}') {
      // A '}' closes a group only when it starts a word and is followed by a metacharacter or the
      // end, so "a}" and "}x" stay literal.
      if (c == '}' && !in_word_ && (i_ + 1 >= s_.size() || IsMeta(s_[i_ + 1]))) {
        EndSegment("}");
        ++i_;
        return;
      }
      if (c == '{') {
        // A word is marked as a brace expansion when a ',' or ".." comes before the next '}', e.g.
        // "{a,b}" or "{1..3}"; "{x}" is not.
        size_t close = s_.find('}', i_);
        size_t comma = s_.find(',', i_);
        size_t dots = s_.find("..", i_);
        if (close != std::string_view::npos &&
            ((comma != std::string_view::npos && comma < close) ||
             (dots != std::string_view::npos && dots < close))) {
          word_.brace = true;
        }
      }
    }
    // Ordinary characters: unquoted *, ? and [ mark the word as a glob.
    in_word_ = true;
    if (c == '*' || c == '?' || c == '[') word_.glob = true;
    AddLiteral(word_, c, false);
    ++i_;
  }

  // $..., `...` at i_. `quoted`: inside double quotes.
  void Dollar(bool quoted) {
    in_word_ = true;
    // This is taken before anything is appended, so leading_var is set only when the expansion
    // opens the word, e.g. "$HOME/x" but not "x$HOME".
    const bool at_start = word_.text.empty();
    if (s_[i_] == '`') {
      size_t end = i_ + 1;
      while (end < s_.size() && s_[end] != '`') end += (s_[end] == '\\') ? 2 : 1;
      Substitution(i_ + 1, std::min(end, s_.size()));
      if (end >= s_.size()) Opaque("unbalanced backtick");
      AppendExpansion(s_.substr(i_, std::min(end + 1, s_.size()) - i_), at_start, "");
      i_ = std::min(end + 1, s_.size());
      return;
    }
    // s_[i_] == '$'
    if (i_ + 1 >= s_.size()) {
      // A '$' at the very end of the input is a literal.
      AddLiteral(word_, '$', quoted);
      ++i_;
      return;
    }
    char n = s_[i_ + 1];
    if (n == '(') {
      // MatchParen starts at the '(' after '$'. For "$((" a second '(' is skipped before the inner
      // text is parsed as a command.
      size_t close = MatchParen(i_ + 1);
      if (close == std::string_view::npos) {
        Opaque("unbalanced command substitution");
        close = s_.size();
      }
      size_t inner_from = i_ + 2;
      if (inner_from < s_.size() && s_[inner_from] == '(') ++inner_from;  // $(( arithmetic ))
      Substitution(inner_from, std::min(close, s_.size()));
      size_t end = std::min(close + 1, s_.size());
      AppendExpansion(s_.substr(i_, end - i_), at_start, "");
      i_ = end;
      return;
    }
    if (n == '{') {
      size_t close = s_.find('}', i_ + 2);
      if (close == std::string_view::npos) {
        Opaque("unbalanced ${");
        close = s_.size();
      }
      // The body runs up to the first '}'. name is its leading run of name characters, e.g.
      // "${HOME:-x}" gives "HOME". An empty name is recorded as "?".
      std::string_view body = s_.substr(i_ + 2, close - std::min(close, i_ + 2));
      std::string name;
      for (char ch : body) {
        if (!IsNameChar(ch)) break;
        name += ch;
      }
      // A substitution inside ${...} sets the flag but is not parsed into segments.
      if (body.find("$(") != std::string_view::npos || body.find('`') != std::string_view::npos) {
        out_.substitution = true;
      }
      size_t end = std::min(close + 1, s_.size());
      // Unquoted $IFS or ${IFS} ends the word like a blank and adds nothing, so "cat${IFS}/etc"
      // yields the two words "cat" and "/etc".
      if (!quoted && name == "IFS" && body == "IFS") {
        // Unquoted $IFS splits words: ${IFS} acts as a blank.
        EndWord();
        i_ = end;
        return;
      }
      AppendExpansion(s_.substr(i_, end - i_), at_start, name.empty() ? "?" : name);
      i_ = end;
      return;
    }
    if (n == '\'' && !quoted) {
      // ANSI-C quoting: its escapes can spell anything; not decoded.
      Opaque("ANSI-C quoting");
      size_t end = s_.find('\'', i_ + 2);
      if (end == std::string_view::npos) end = s_.size();
      AppendExpansion(s_.substr(i_, std::min(end + 1, s_.size()) - i_), at_start, "'");
      i_ = std::min(end + 1, s_.size());
      return;
    }
    if (IsNameStart(n)) {
      // The name is the longest run of name characters after '$'.
      size_t k = i_ + 1;
      while (k < s_.size() && IsNameChar(s_[k])) ++k;
      std::string name(s_.substr(i_ + 1, k - i_ - 1));
      if (!quoted && name == "IFS") {
        EndWord();
        i_ = k;
        return;
      }
      AppendExpansion(s_.substr(i_, k - i_), at_start, name);
      i_ = k;
      return;
    }
    if (std::isdigit(static_cast<unsigned char>(n)) || n == '@' || n == '*' || n == '#' ||
        n == '?' || n == '-' || n == '$' || n == '!') {
      // Special parameters are one character long, so "$1x" expands "1" and then reads "x" as a
      // literal.
      AppendExpansion(s_.substr(i_, 2), at_start, std::string(1, n));
      i_ += 2;
      return;
    }
    if (n == '"' && !quoted) {  // $"..." locale quoting: a double-quoted string
      // Dropping only the '$' lets the next Step read the "..." as an ordinary double-quoted
      // string.
      ++i_;
      return;
    }
    // Any other '$', e.g. "$%", is a literal.
    AddLiteral(word_, '$', quoted);
    ++i_;
  }

  void AppendExpansion(std::string_view raw, bool at_start, const std::string& name) {
    // The raw text is appended to pattern with glob characters escaped, so expanded text never
    // acts as a wildcard in matching.
    word_.text.append(raw);
    for (char ch : raw) {
      if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') word_.pattern += '\\';
      word_.pattern += ch;
    }
    word_.expands = true;
    if (at_start) word_.leading_var = true;
    if (!name.empty()) word_.vars.push_back(name);
  }

  // The index of the ")" closing the "(" at `open`, respecting quotes and
  // nesting; npos when there is none.
  size_t MatchParen(size_t open) const {
    // level counts open parentheses from 0, so the '(' at open raises it to 1 and its match brings
    // it back to 0. Escaped characters and quoted runs are skipped whole; an unterminated quote
    // gives npos.
    int level = 0;
    for (size_t k = open; k < s_.size(); ++k) {
      char ch = s_[k];
      if (ch == '\\') {
        ++k;
      } else if (ch == '\'') {
        size_t e = s_.find('\'', k + 1);
        if (e == std::string_view::npos) return std::string_view::npos;
        k = e;
      } else if (ch == '"') {
        size_t e = k + 1;
        while (e < s_.size() && s_[e] != '"') e += (s_[e] == '\\') ? 2 : 1;
        if (e >= s_.size()) return std::string_view::npos;
        k = e;
      } else if (ch == '(') {
        ++level;
      } else if (ch == ')') {
        if (--level == 0) return k;
      }
    }
    return std::string_view::npos;
  }

  // The text s_[from, to) runs as a command of its own.
  void Substitution(size_t from, size_t to) {
    // The flag is set even for an empty substitution such as "$()".
    out_.substitution = true;
    if (from >= to) return;
    Parsed inner = ParseCommand(s_.substr(from, to - from), depth_ + 1);
    if (inner.opaque) Opaque(inner.why_opaque.empty() ? "substitution" : inner.why_opaque.c_str());
    // Inner segments are queued in inner_, and EndSegment appends them right after the segment
    // that contains the substitution.
    for (auto& seg : inner.segments) {
      seg.from_substitution = true;
      inner_.push_back(std::move(seg));
    }
  }

  void Operator() {
    EndWord();
    char c = s_[i_];
    // Two-character operators are matched first: "||", "|&", "&&", ";;" and ";&". "&>" is handed
    // to Redirection.
    char n = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    std::string op(1, c);
    if (c == '|' && (n == '|' || n == '&')) op += n;
    if (c == '&' && n == '&') op += n;
    if (c == '&' && n == '>') {
      Redirection();
      return;
    }
    if (c == ';' && (n == ';' || n == '&')) {
      Opaque("case syntax");
      op += n;
    }
    i_ += op.size();
    // The operator becomes op_before of the next segment that is emitted.
    EndSegment(op);
  }

  void Redirection() {
    // A word made only of digits directly before the operator names the
    // descriptor; any other word ends here.
    bool fd_word = in_word_ && !word_.quoted && !word_.expands && !word_.text.empty() &&
                   std::all_of(word_.text.begin(), word_.text.end(),
                               [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); });
    // A descriptor word such as the "2" in "2>file" is dropped rather than kept as an argument;
    // its number is not stored.
    if (fd_word) {
      word_ = Word{};
      in_word_ = false;
    } else {
      EndWord();
    }
    std::string op;
    char c = s_[i_];
    char n = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    char m = i_ + 2 < s_.size() ? s_[i_ + 2] : '\0';
    if (c == '&') {
      op = (m == '>') ? "&>>" : "&>";
    } else if (c == '>') {
      if (n == '(') {
        ProcessSubstitution();
        return;
      }
      op = (n == '>' || n == '|' || n == '&') ? std::string{c, n} : ">";
    } else {
      if (n == '(') {
        ProcessSubstitution();
        return;
      }
      if (n == '<') {
        // "<<-" is stored as "<<" plus a strip-tabs flag, and "<<<" is a here-string, not a
        // here-document.
        op = (m == '<') ? "<<<" : (m == '-' ? "<<-" : "<<");
      } else if (n == '&' || n == '>') {
        op = std::string{c, n};
      } else {
        op = "<";
      }
    }
    i_ += op.size();
    while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
    // The target: one word.
    Word saved = std::move(word_);
    bool saved_in = in_word_;
    word_ = Word{};
    in_word_ = false;
    size_t start = i_;
    while (i_ < s_.size()) {
      char ch = s_[i_];
      if (IsMeta(ch)) break;
      Step();
      if (!in_word_) break;
    }
    // Nothing consumed, as in "cat >" or "> |", means there is no target.
    if (i_ == start) Opaque("redirection without a target");
    Redirect r;
    r.op = op == "<<-" ? "<<" : op;
    r.target = std::move(word_);
    word_ = std::move(saved);
    in_word_ = saved_in;
    // The delimiter is the target after quote removal, so <<'EOF' and <<EOF both wait for a line
    // "EOF".
    if (r.op == "<<") pending_heredocs_.push_back({r.target.text, op == "<<-"});
    redirects_.push_back(std::move(r));
  }

  void ProcessSubstitution() {
    // Process substitution counts as part of a word, so ">(cmd)" becomes a word that expands.
    in_word_ = true;
    size_t close = MatchParen(i_ + 1);
    if (close == std::string_view::npos) {
      Opaque("unbalanced process substitution");
      close = s_.size();
    }
    Substitution(i_ + 2, close);
    size_t end = std::min(close + 1, s_.size());
    AppendExpansion(s_.substr(i_, end - i_), word_.text.empty(), "");
    i_ = end;
  }

  void ReadHeredocBodies() {
    // Bodies are read in the order their operators appeared. A body ends at the first line equal
    // to its delimiter, after leading tabs are removed for "<<-".
    while (!pending_heredocs_.empty()) {
      auto [delim, strip_tabs] = pending_heredocs_.front();
      pending_heredocs_.erase(pending_heredocs_.begin());
      bool found = false;
      while (i_ < s_.size()) {
        size_t eol = s_.find('\n', i_);
        if (eol == std::string_view::npos) eol = s_.size();
        std::string_view line = s_.substr(i_, eol - i_);
        if (strip_tabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        i_ = std::min(eol + 1, s_.size());
        if (line == delim) {
          found = true;
          break;
        }
      }
      if (!found) {
        // A missing end discards all remaining pending delimiters, so the check in Run does not
        // report it again.
        pending_heredocs_.clear();
        Opaque("here-document without its end");
        return;
      }
    }
  }

  void EndWord() {
    // Words exist only once in_word_ is set, so blanks never make empty words while '' does.
    if (!in_word_) return;
    words_.push_back(std::move(word_));
    word_ = Word{};
    in_word_ = false;
  }

  void EndSegment(std::string op) {
    EndWord();
    // Control keywords only precede or close a command.
    static const char* k_lead[] = {"!", "{", "}", "if", "then", "else", "elif", "fi",
                                  "do", "done", "while", "until", "esac"};
    size_t k = 0;
    // Leading unquoted control keywords are dropped, e.g. "if true; then ls" gives the segments
    // "true" and "ls".
    while (k < words_.size() && !words_[k].quoted && !words_[k].expands &&
           std::find_if(std::begin(k_lead), std::end(k_lead),
                        [&](const char* kw) { return words_[k].text == kw; }) != std::end(k_lead)) {
      ++k;
    }
    words_.erase(words_.begin(), words_.begin() + static_cast<std::ptrdiff_t>(k));
    if (!words_.empty() && !words_[0].quoted) {
      static const char* k_unmodelled[] = {"for", "case", "select", "function", "[[", "((", "coproc", "in"};
      for (const char* kw : k_unmodelled) {
        if (words_[0].text == kw) Opaque("shell syntax that is not modelled");
      }
    }
    // A segment with no words and no redirects is not emitted, yet last_op_ is still replaced. So
    // in "a && ( b )" the segment "b" has op_before "(".
    if (!words_.empty() || !redirects_.empty()) {
      Segment seg;
      seg.words = std::move(words_);
      seg.redirects = std::move(redirects_);
      seg.op_before = last_op_;
      seg.depth = depth_;
      out_.segments.push_back(std::move(seg));
    }
    for (auto& in : inner_) out_.segments.push_back(std::move(in));
    inner_.clear();
    words_.clear();
    redirects_.clear();
    last_op_ = std::move(op);
  }

  std::string_view s_;
  int depth_;
  Parsed& out_;
  size_t i_ = 0;
  // Number of subshell '(' still open.
  int parens_ = 0;
  Word word_;
  bool in_word_ = false;
  std::vector<Word> words_;
  std::vector<Redirect> redirects_;
  std::vector<Segment> inner_;
  // The operator that ended the previous segment.
  std::string last_op_;
  // Here-document delimiters waiting for a line break, each with its strip-tabs flag.
  std::vector<std::pair<std::string, bool>> pending_heredocs_;
};

}  // namespace

bool Redirect::Dup() const {
  // Only ">&" and "<&" whose target is "-" or made of digits and dashes count, e.g. "2>&1" or
  // ">&-". ">&file" names a file.
  if (op != ">&" && op != "<&") return false;
  const std::string& t = target.text;
  if (t == "-") return true;
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char ch) {
    return std::isdigit(static_cast<unsigned char>(ch)) || ch == '-';
  });
}

Parsed ParseCommand(std::string_view command, int depth) {
  // The Parser writes into out through a reference, so out must outlive p.Run().
  Parsed out;
  Parser p(command, depth, out);
  p.Run();
  return out;
}

std::string JoinWords(const std::vector<Word>& words, size_t from) {
  // Uses text after quote removal, so the words "a b" and "c" join to "a b c" and the original
  // grouping is lost.
  std::string s;
  for (size_t k = from; k < words.size(); ++k) {
    if (k > from) s += ' ';
    s += words[k].text;
  }
  return s;
}

}  // namespace vrn::permission
