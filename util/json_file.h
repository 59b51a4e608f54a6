// JSON files: written whole through a temporary file and a rename, read
// whole.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "util/error.h"
#include "util/result.h"

namespace kelm::util {

// Writes value to path as JSON indented by four blanks, without a line end
// after the closing brace. The folder and its missing parents are made with
// mode 0750. The text goes into a new file ".<random number><name>" in the
// same folder (mode 0600, created exclusively), which is flushed to the disk
// and renamed onto path; the folder is flushed after the rename. A reader
// of path, also after a crash, sees the whole old file or the whole new
// one; on failure the temporary file is removed and the old file stays.
// Once the rename is done the write has succeeded: a folder that cannot be
// flushed is logged. Several processes may write path at once; the last
// rename wins. Temporary files for path that a killed writer left behind
// (no live writer holds their lock) are removed by the next write.
Error WriteJson(const std::string& path, const nlohmann::ordered_json& value);

// Reads the whole file at path and parses it. Syntax errors name the line
// and column, never the text found there (the file may hold secrets).
Result<nlohmann::ordered_json> ReadJson(const std::string& path);

// The same parsing for a text in memory, into the JSON type asked for
// (ordered_json keeps the members' order, json is the plain one).
template <class Json = nlohmann::ordered_json>
Result<Json> ParseJson(std::string_view text);

extern template Result<nlohmann::ordered_json> ParseJson(std::string_view text);
extern template Result<nlohmann::json> ParseJson(std::string_view text);

// Whether a JSON text opens more than depth arrays and objects inside one
// another, counted without parsing. Copying, printing and comparing a
// parsed value recurse once per level, so a reader of outside text refuses
// one nested deeper than its messages ever are before it parses.
bool NestedDeeperThan(std::string_view text, int depth);

}  // namespace kelm::util
