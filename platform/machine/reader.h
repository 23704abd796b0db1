// Reads one machine description from YAML with its errors named by file,
// line and key. Every section is read through a Reader: a key it is asked
// for is marked as known, and Finish() refuses the keys nobody asked for, so
// a typo never passes silently as a default.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace simpc {

// The errors of one load, shared by every Reader made from it.
struct ReadContext {
    std::string file;
    std::vector<std::string> errors;
};

class Reader {
public:
    Reader(YAML::Node node, std::string path, std::shared_ptr<ReadContext> context);

    bool Present() const { return node_.IsDefined() && !node_.IsNull(); }
    bool IsMap() const { return node_.IsMap(); }
    bool IsList() const { return node_.IsSequence(); }
    const std::string& Path() const { return path_; }
    const YAML::Node& Node() const { return node_; }
    bool Has(std::string_view key) const;

    // Each reader leaves `out` unchanged when the key is absent; a present
    // value of the wrong type or out of range is an error. Answers whether a
    // value was stored.
    bool String(std::string_view key, std::string& out, std::size_t max_length = 255);
    bool Bool(std::string_view key, bool& out);
    bool Int(std::string_view key, std::int64_t& out, std::int64_t min, std::int64_t max);
    template <class T>
    bool Number(std::string_view key, T& out, std::int64_t min, std::int64_t max) {
        std::int64_t value = 0;
        if (!Int(key, value, min, max)) return false;
        out = static_cast<T>(value);
        return true;
    }
    template <class T>
    bool Number(std::string_view key, T& out) {
        return Number(key, out, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                      static_cast<std::int64_t>(std::numeric_limits<T>::max()));
    }
    // A byte count: a number or a number with K, KB, M, MB, G or GB.
    bool Size(std::string_view key, std::uint64_t& out, std::uint64_t min, std::uint64_t max);
    // Machine time in milliseconds: a number of seconds or "250ms", "90s", "5m", "2h".
    bool Duration(std::string_view key, std::uint64_t& out_ms);
    // One of a fixed set of words.
    bool Choice(std::string_view key, int& out,
                std::initializer_list<std::pair<std::string_view, int>> choices);
    // A list of byte values or a text of hex pairs ("00 ff 12"), at most max_length bytes.
    bool Bytes(std::string_view key, std::vector<std::uint8_t>& out, std::size_t max_length);

    // A map of byte indexes to byte values ({0x24: 5, 41h: 0x12}).
    bool ByteMap(std::string_view key, std::map<std::uint8_t, std::uint8_t>& out);

    // A subsection; absent keys give a reader that is not Present().
    Reader Child(std::string_view key);
    // Calls fn for each item of the list under key; a non-list is an error.
    void List(std::string_view key, const std::function<void(Reader& item, std::size_t index)>& fn);
    // Calls fn for each item of this reader's own list.
    void Items(const std::function<void(Reader& item, std::size_t index)>& fn);
    // An error when key is absent.
    bool Require(std::string_view key);

    // Refuses every key of this map that no one read.
    void Finish();

    // Reports "FILE:LINE: key 'path.key': message".
    void Error(std::string_view key, std::string_view message);
    void ErrorAt(const YAML::Mark& mark, const std::string& key_path, std::string_view message);

private:
    struct Unit {
        std::string_view name;
        std::uint64_t scale;
    };
    bool Scaled(std::string_view key, std::uint64_t& out, std::initializer_list<Unit> units, std::string_view example);
    YAML::Node Get(std::string_view key);
    std::string KeyPath(std::string_view key) const;
    bool Scalar(std::string_view key, YAML::Node& node);

    YAML::Node node_;
    std::string path_;
    std::shared_ptr<ReadContext> context_;
    std::set<std::string, std::less<>> known_;
};

// Parses one scalar number text: decimal, 0x hex or hex with a trailing h.
bool ParseNumber(std::string_view text, std::int64_t& out);

}  // namespace simpc
