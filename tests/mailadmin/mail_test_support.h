#pragma once
// Pieces shared by the mail tests: a parsed view of a message built by the reply
// builder, part by part, as a mail reader would show it.
#include <gmime/gmime.h>

#include <string>
#include <utility>
#include <vector>

namespace orvik::test {

struct ReadMail {
    std::vector<std::pair<std::string, std::string>> headers;  // top-level, in order, unfolded raw values
    std::string content_type;                                  // of the top-level part
    std::vector<std::pair<std::string, std::string>> parts;    // (content type, decoded text) of each leaf
    std::string header(const std::string& name) const;         // first value, "" when absent
};

ReadMail read_mail(const std::string& wire);

}  // namespace orvik::test
