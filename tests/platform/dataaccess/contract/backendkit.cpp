/*
 * Keeps registered backend factories in a map built on first use, so registrations from other
 * files' static initialisers find it ready; a repeated name replaces the earlier factory and names
 * list sorted.
 */
#include "backendkit.h"

#include <map>

namespace tq::db::contract {

namespace {

std::map<std::string, KitFactory>& Registry() {
    static std::map<std::string, KitFactory> registry;
    return registry;
}

}  // namespace

bool RegisterBackend(std::string name, KitFactory make) {
    Registry()[std::move(name)] = std::move(make);
    return true;
}

std::vector<std::string> BackendNames() {
    std::vector<std::string> names;
    for (const auto& [name, make] : Registry()) names.push_back(name);
    return names;
}

std::unique_ptr<BackendKit> MakeKit(const std::string& name) {
    // Throws std::out_of_range for a name that was never registered.
    return Registry().at(name)();
}

}  // namespace tq::db::contract
