// A language model's answers for tests and benchmarks of translations: every wrapped field of the
// prompt comes back wrapped the same way with "PL " before each of its text runs, so that the
// markup merges and a translated text is told from its source at a glance.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "support/HttpPeer.hpp"

namespace testsupport {

// "PL " before every run of text between tags that is not only blanks.
inline std::string MarkTranslated(std::string_view reduced) {
  std::string out;
  bool inTag = false;
  bool runStarted = false;
  for (size_t i = 0; i < reduced.size(); ++i) {
    char ch = reduced[i];
    if (ch == '<') {
      inTag = true;
      runStarted = false;
    }
    if (!inTag && !runStarted && ch != ' ' && ch != '\n') {
      out += "PL ";
      runStarted = true;
    }
    out += ch;
    if (ch == '>') inTag = false;
  }
  return out;
}

// The wrapper tags of the prompt in their order.
inline std::vector<std::string> PromptTags(std::string_view prompt) {
  std::vector<std::string> tags;
  size_t at = 0;
  while ((at = prompt.find("<translation_of_", at)) != std::string_view::npos) {
    size_t end = prompt.find('>', at);
    if (end == std::string_view::npos) break;
    tags.emplace_back(prompt.substr(at + 1, end - at - 1));
    at = end;
  }
  return tags;
}

// The prompt (the "input") of a create-response request.
inline std::string PromptOf(const PeerRequest& r) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("input") || !v.at("input").is_string()) return {};
  return std::string(v.at("input").as_string());
}

// A completed answer to the prompt, with a usage of 10 input and 5 output tokens.
inline PeerAnswer TranslatedAnswer(const PeerRequest& r) {
  std::string prompt = PromptOf(r);
  std::string text;
  for (const std::string& tag : PromptTags(prompt)) {
    std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t start = prompt.find(open);
    size_t end = prompt.find(close, start);
    if (start == std::string::npos || end == std::string::npos) continue;
    std::string_view inner = std::string_view(prompt).substr(start + open.size(), end - start - open.size());
    if (!text.empty()) text += "\n\n";
    text += open + MarkTranslated(inner) + close;
  }
  namespace bj = boost::json;
  bj::object body{{"id", "resp_1"},
                  {"status", "completed"},
                  {"output", bj::array{bj::object{{"type", "message"},
                                                  {"content", bj::array{bj::object{{"type", "output_text"},
                                                                                   {"text", text}}}}}}},
                  {"usage", bj::object{{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 15}}}};
  return JsonAnswer(200, bj::serialize(body));
}

}  // namespace testsupport
