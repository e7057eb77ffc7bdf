// Initialisation strings: the "key=value;" pairs a data link names its
// provider and connection with, and the rule for which of them are secrets.
// Every backend reads its keys from here; the files that hold the strings
// are read by the data-link service (datalinkfile.h).
//
// Keys ignore case; a value that holds ";" is quoted with '"' or '\'' (a
// doubled quote inside stands for one).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tq::db {

class InitProperties {
  public:
    // The value of key (case ignored), or none.
    std::optional<std::u16string> Get(std::u16string_view key) const;
    void Set(std::u16string key, std::u16string value);
    const std::vector<std::pair<std::u16string, std::u16string>>& Items() const { return items_; }

    // The string again, with every secret (Password, PWD) replaced by "*****":
    // the only form that may appear in a trace, a record or a message.
    std::u16string ToMaskedString() const;

  private:
    std::vector<std::pair<std::u16string, std::u16string>> items_;
};

// True for keys whose values are secrets.
bool IsSecretKey(std::u16string_view key);

// Parses an initialisation string. On a syntax error returns false with a
// message that names the position (never a secret value).
bool ParseInitString(std::u16string_view initString, InitProperties& properties, std::u16string& error);

}  // namespace tq::db
