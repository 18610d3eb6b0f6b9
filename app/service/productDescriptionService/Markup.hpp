// Markup work on product texts: the well-formedness check guarding stored markup, the reduction
// of markup to what a language model needs (element names, text, images' alternative texts) and
// the merge of a translated, reduced text back into its stored markup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace productDescriptionService {

// True when the strict tokenizer reads the whole text without an error. Empty and plain texts
// are valid.
bool isValidXHTML(std::string_view text);

// Element names and text only; an image keeps its "alt" attributes and comes out as
// <img alt="..."></img>. Comments, directives and processing instructions are dropped. Text and
// values are escaped again. At a tokenizer error the output gathered so far is returned.
std::string cleanForPrompt(std::string_view text);

// The text between the first occurrence of start and the first occurrence of end behind it;
// nothing when either is missing. Byte-exact, case-sensitive.
std::optional<std::string> GetStringInBetween(std::string_view text, std::string_view start,
                                              std::string_view end);

// Merges an answer (reduced markup with translated text) into the stored markup: structure and
// attributes from the stored side, text and images' "alt" values from the answer. A stored text
// broken only by comments, directives or processing instructions is replaced whole by the
// answer's text at its place, those marks following it in their order; without answer text there
// it stays as stored. Empty void elements (br, img, ...) are written as empty-element tags.
// Nothing when either text is not well-formed or their structures do not match.
std::optional<std::string> RebuildFromResponse(std::string_view stored, std::string_view answer);

// The field wrapped as <key>...</key> in the answer, merged into the stored field. Nothing when
// the wrapper is missing, the wrapped text is not well-formed, or the merge fails.
std::optional<std::string> resolveResponse(std::string_view stored, std::string_view answer,
                                           std::string_view key);

// A plain text written as markup text: "&", "<" and ">" escaped (and a carriage return, which a
// reader would turn into a line feed), so that the tokenizer reads it back unchanged.
std::string escapePlainText(std::string_view text);
// The text of markup that holds only text, references resolved; nothing when it holds anything
// else or is not well-formed.
std::optional<std::string> unescapePlainText(std::string_view markup);

}  // namespace productDescriptionService
