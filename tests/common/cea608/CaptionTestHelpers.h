// Builders for caption fixtures and the xmllint check shared by the caption
// model tests.
#pragma once

#include <initializer_list>
#include <string>

#include "PopOnCaption.h"
#include "TestSupport.h"

namespace cea608_test {

using PC = PopOnCaption;

struct TextRun {
  std::wstring text;
  bool underline = false;
  bool italics = false;
  PC::foregroundColor_t fg = PC::FG_WHITE;
  PC::backgroundColor_t bg = PC::BG_BLACK_OPAQUE;
};

inline PC::ContiguousText Chunk(int row, int col, std::initializer_list<TextRun> runs) {
  PC::ContiguousText chunk;
  chunk.rowNumber = row;
  chunk.columnNumber = col;
  for (const TextRun& r : runs) {
    for (wchar_t c : r.text) chunk.addCharacter(c, r.underline, r.italics, r.fg, r.bg);
  }
  return chunk;
}

inline PC::ContiguousText Plain(int row, int col, const std::wstring& text) {
  return Chunk(row, col, {TextRun{text}});
}

inline std::string FontTag(const std::string& colour) {
  return "<font color=\"" + colour + "\">";
}

// Runs xmllint over the document; empty when it is well formed, else
// xmllint's complaint.
inline std::string XmlProblems(const std::string& document) {
  voro_test::TempDir dir;
  const std::string path = dir.file("doc.xml");
  if (!voro_test::WriteFile(path, document)) return "cannot write " + path;
  const voro_test::CommandResult r =
      voro_test::RunCommand("xmllint --noout " + voro_test::ShellQuote(path));
  if (r.exitCode == 0 && r.output.empty()) return std::string();
  return "xmllint: " + r.output + " in: " + document;
}

// A fragment that is not one element by itself is wrapped in a root.
inline std::string XmlFragmentProblems(const std::string& fragment) {
  return XmlProblems("<root>" + fragment + "</root>");
}

}  // namespace cea608_test
