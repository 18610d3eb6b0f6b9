// The page layout of every mail: the document head with its style sheet and the body around the
// mail's own content.
#pragma once

#include <string>
#include <string_view>

namespace layout {

// The complete document; title is escaped, content is markup written as it is.
std::string Base(std::string_view title, std::string_view content);

}  // namespace layout
