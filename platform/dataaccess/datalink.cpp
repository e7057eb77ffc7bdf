#include "platform/dataaccess/datalink.h"

#include "platform/crt/utf.h"

namespace tq::db {

std::optional<std::u16string> InitProperties::Get(std::u16string_view key) const {
    for (const auto& [k, v] : items_)
        if (IEquals(k, key)) return v;
    return std::nullopt;
}

void InitProperties::Set(std::u16string key, std::u16string value) {
    for (auto& [k, v] : items_) {
        if (IEquals(k, key)) {
            v = std::move(value);
            return;
        }
    }
    items_.emplace_back(std::move(key), std::move(value));
}

bool IsSecretKey(std::u16string_view key) { return IEquals(key, u"Password") || IEquals(key, u"PWD"); }

}  // namespace tq::db
