#pragma once
// Recognised text reduced to what a caption can show, before the pipeline
// counts its words or the formatter places them: the characters CEA-608
// draws (its own set, other letters through the engine's escape) and
// teletext folds. Left out, with nothing in their place:
// - terminal escape sequences, whole (ESC or CSI and what they introduce),
//   and every other C0 or C1 control;
// - characters that draw nothing: direction marks and embeddings,
//   zero-width spaces and joiners, the soft hyphen, the byte order mark,
//   variation selectors and tags;
// - emoji and other pictographs (CEA-608's own note, U+266A, stays);
// - private-use code points, noncharacters and bad UTF-8.
// Other blanks become a space; blanks at either end go.
// Pure function; any thread.

#include <string>

[[nodiscard]] std::string showableCaptionText(const std::string& utf8);
