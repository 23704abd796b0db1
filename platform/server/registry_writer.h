// Keys and values the platform itself writes into the machine's registry
// at start; the first fault is kept in `error` and later writes go on.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "registry_store.h"

namespace server {

struct RegistryWriter {
    registry::RegistryStore& store;
    std::string error;

    registry::KeyId Key(registry::Hive hive, const std::string& path) {
        auto root = store.Root(hive);
        if (!root) {
            error = "no registry root for " + path;
            return {};
        }
        auto created = store.CreateKey(*root, path);
        if (!created) {
            error = "cannot create " + path;
            return {};
        }
        return created->key;
    }
    void Value(registry::KeyId key, const char* name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
        if (store.SetValue(key, name, type, data) != 0) error = std::string("cannot set ") + name;
    }
    void Text(registry::KeyId key, const char* name, const std::string& text) {
        std::vector<std::uint8_t> data(text.begin(), text.end());
        data.push_back(0);
        Value(key, name, registry::REG_SZ, data);
    }
    void Word(registry::KeyId key, const char* name, std::uint32_t value, std::uint32_t type) {
        std::vector<std::uint8_t> data(sizeof value);
        std::memcpy(data.data(), &value, sizeof value);
        Value(key, name, type, data);
    }
};

}  // namespace server
