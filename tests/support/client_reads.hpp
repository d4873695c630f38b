#pragma once
// File reads as the coding-agent clients hand them to the model, byte for
// byte as captured from Claude Code 2.1.351, opencode 1.19.5 and Codex
// 0.177.3, and sources of several long functions to read with them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// `text` cut at every line feed, as JavaScript's split("\n") cuts it: a text
// that ends in a line feed has an empty last piece.
inline std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (true) {
    const std::size_t feed = text.find('\n', begin);
    if (feed == std::string_view::npos) {
      lines.emplace_back(text.substr(begin));
      return lines;
    }
    lines.emplace_back(text.substr(begin, feed - begin));
    begin = feed + 1;
  }
}

// Claude Code's Read: every line of the file (from `first` on) as
// "N\t<line>", joined by line feeds; a file that ends in a line feed shows an
// empty last line "N\t".
inline std::string claude_code_read(std::string_view source, std::int64_t first = 1) {
  std::string out;
  std::int64_t n = first;
  for (const std::string& line : split_lines(source)) {
    if (n != first) out += '\n';
    out += std::to_string(n++) + "\t" + line;
  }
  return out;
}

// opencode's read: its head, the lines from `first` on as "N: <line>" (no
// empty line for a final line feed), and the end-of-file notice.
inline std::string opencode_read(std::string_view path, std::string_view source, std::int64_t first = 1) {
  std::vector<std::string> lines = split_lines(source);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out = "<path>" + std::string(path) + "</path>\n<type>file</type>\n<content>\n";
  std::int64_t n = first;
  for (const std::string& line : lines) {
    if (n != first) out += '\n';
    out += std::to_string(n++) + ": " + line;
  }
  out += "\n\n(End of file - total " + std::to_string(n - 1) + " lines)\n</content>";
  return out;
}

// Codex's exec_command output of `cat`: its header, then the file.
inline std::string codex_cat(std::string_view source) {
  return "Chunk ID: 065a7e\nWall time: 0.0000 seconds\nProcess exited with code 0\nOriginal token count: " +
         std::to_string(source.size() / 4) + "\nOutput:\n" + std::string(source);
}

// A source file of `functions` functions with `body_lines` statements each
// in "python", "javascript" or "go", every function calling two others.
inline std::string long_functions(std::string_view language, int functions, int body_lines) {
  std::string out;
  const auto name = [](int f) { return "handle_request_" + std::to_string(f); };
  if (language == "python") {
    out = "\"\"\"Request handlers.\"\"\"\nimport json\nimport os\n\nLIMIT = 10\n";
  } else if (language == "javascript") {
    out = "'use strict';\nconst path = require('path');\n\nconst LIMIT = 10;\n";
  } else {
    out = "package handlers\n\nimport (\n\t\"strconv\"\n\t\"strings\"\n)\n\nconst limit = 10\n";
  }
  for (int f = 0; f < functions; ++f) {
    const std::string callee = name((f + 1) % functions);
    if (language == "python") {
      out += "\n\ndef " + name(f) + "(request, retries=3):\n    \"\"\"Serve request kind " + std::to_string(f) +
             ".\"\"\"\n";
      for (int l = 0; l < body_lines; ++l) {
        out += "    value_" + std::to_string(l) + " = json.loads(request.body)[" + std::to_string(l) + "] + LIMIT * " +
               std::to_string(f * 7 + l) + "\n";
      }
      out += "    return os.path.join(" + callee + ".__name__, str(value_0))\n";
    } else if (language == "javascript") {
      out += "\nfunction " + name(f) + "(request, retries) {\n";
      for (int l = 0; l < body_lines; ++l) {
        out += "  const value" + std::to_string(l) + " = JSON.parse(request.body)[" + std::to_string(l) +
               "] + LIMIT * " + std::to_string(f * 7 + l) + ";\n";
      }
      out += "  return path.join(" + callee + ".name, String(value0));\n}\n";
    } else {
      out += "\nfunc " + name(f) + "(body []string, retries int) string {\n";
      for (int l = 0; l < body_lines; ++l) {
        out += "\tv" + std::to_string(l) + " := strconv.Itoa(limit*" + std::to_string(f * 7 + l) + ") + body[" +
               std::to_string(l) + "]\n\t_ = v" + std::to_string(l) + "\n";
      }
      out += "\treturn strings.TrimSpace(strconv.Itoa(retries))\n}\n";
    }
  }
  return out;
}

// Whether every line of `sent` that carries a line number ("N\t" or "N: "
// after blanks) holds the line that carries that number in `read`, and the
// numbers run on as the file does: one more after a numbered line, N more
// after a marker line of lines=N. Lines without a gutter (a client's head or
// notice) are passed over. Read by hand, apart from the code under test.
inline bool numbers_hold(std::string_view read, std::string_view sent, std::string_view separator) {
  struct Line {
    bool numbered = false;
    std::int64_t number = 0;
    std::string content;
  };
  const auto parse = [&](std::string_view line, Line& out) {
    std::size_t pos = 0;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::size_t digits = pos;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
    if (line.substr(pos, separator.size()) != separator) return false;
    out.numbered = pos > digits;
    out.number = out.numbered ? std::stoll(std::string(line.substr(digits, pos - digits))) : 0;
    out.content = std::string(line.substr(pos + separator.size()));
    return true;
  };
  std::map<std::int64_t, std::string> file;
  for (const std::string& line : split_lines(read)) {
    Line l;
    if (parse(line, l) && l.numbered) file[l.number] = l.content;
  }
  std::int64_t next = -1;
  for (const std::string& line : split_lines(sent)) {
    Line l;
    if (!parse(line, l)) continue;
    if (!l.numbered) {
      const std::size_t at = l.content.find(" lines=");
      if (l.content.find("pelmora:body h=") == std::string::npos || at == std::string::npos || next < 0) return false;
      next += std::stoll(l.content.substr(at + 7));
      continue;
    }
    if ((next >= 0 && l.number != next) || !file.contains(l.number) || file[l.number] != l.content) return false;
    next = l.number + 1;
  }
  return true;
}

}  // namespace test_support
