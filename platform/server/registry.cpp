// The registry: the machine's store (<machine>/registry.db), opened when the
// machine starts, and one open-key table per process, which goes with the
// process and so closes its keys. The store and the table answer as the
// Win32 calls do; this file moves their arguments and answers over the wire.
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "../shared/system_page.h"
#include "key_table.h"
#include "registry_store.h"
#include "registry_text.h"
#include "registry_access.h"
#include "server.h"

namespace server {

namespace {

// These two are Win32 error codes that the handlers answer with themselves. Other failures pass on
// the code that the key table, the store or the text functions returned, so a client sees one set
// of numbers whichever layer refused.
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kNotEnoughMemory = 8;

struct Registry {
    // Declared before the tables because members are destroyed in reverse order: each table is
    // built on a reference to this store, so the tables must go first.
    std::unique_ptr<registry::RegistryStore> store;
    // Filled on a process's first registry request by TableOf and erased by the process end hook.
    std::map<std::uint32_t, std::unique_ptr<registry::KeyTable>> tables;  // by process id
};

// A static inside the function is built on first use, so code that runs during static
// initialisation or from a hook can reach it without depending on the order of initialisation.
Registry& TheRegistry() {
    static Registry r;
    return r;
}

// The key under HKEY_USERS that is HKEY_CURRENT_USER: on Windows NT the
// user's SID (the system account's is .DEFAULT), on Windows 9x the user's
// profile name.
std::string ProfileKey(const Server& s, proto::Account account) {
    // This test comes first, so on Windows 9x the account makes no difference: the system account
    // gets the user's profile key too.
    if (!s.IsNt()) return s.config().user;
    if (account == proto::Account::System) return ".DEFAULT";
    // A fixed name, since stored registries hold the user's keys under it; with another value
    // here, HKEY_CURRENT_USER would lead to a different key in a registry that already exists.
    return "S-1-5-21-1214440339-1078145449-682003330-1000";
}

registry::FileTime MachineFileTime() {
    Server& s = TheServer();
    return arena::System()->boot_filetime + s.clock().Now() * 10000ull;
}

// Runs as a start hook and has to succeed before any request is handled, because the handlers
// dereference the store without testing it. On failure the store stays null and `error` carries
// the path and the code.
bool OpenRegistry(Server& s, std::string& error) {
    auto personality = s.IsNt() ? registry::Personality::nt : registry::Personality::win9x;
    auto opened = registry::RegistryStore::Open(s.machine_dir() + "/registry.db", personality, MachineFileTime);
    if (!opened) {
        error = "cannot open the registry " + s.machine_dir() + "/registry.db (error " +
                std::to_string(opened.error()) + ")";
        return false;
    }
    TheRegistry().store = std::move(*opened);
    // Processes keep registry answers while nothing was written since.
    TheRegistry().store->OnWrite([] { arena::BumpEpoch(arena::System()->registry_epoch); });
    return true;
}

// The initialiser runs for its side effects: it registers the start hook and the process end hook
// before the server starts. The value itself carries nothing.
const bool kHooked = [] {
    Server::AddStartHook(StartStage::Registry, OpenRegistry);
    Server::AddProcessEndHook([](Process& process) { TheRegistry().tables.erase(process.id); });
    return true;
}();

// Finds the calling process's table or makes it on first use. Account and administrator setting
// are read only at that moment, so a table keeps the caller kind and profile key it was made with
// until the process ends.
registry::KeyTable& TableOf(Connection& c) {
    Server& s = TheServer();
    Process& process = *c.thread->process;
    auto& table = TheRegistry().tables[process.id];
    if (table == nullptr) {
        // The system account is tested first, so user_is_admin only decides for processes of other
        // accounts.
        registry::Caller caller = process.account == proto::Account::System ? registry::Caller::system
                                  : s.config().user_is_admin                ? registry::Caller::administrator
                                                                            : registry::Caller::user;
        table = std::make_unique<registry::KeyTable>(*TheRegistry().store, caller,
                                                     ProfileKey(s, process.account));
    }
    return *table;
}

// A name or path from request data: no zero byte inside, and not too long.
bool TakeText(wire::Bytes data, std::size_t limit, std::string& text) {
    // The limit is inclusive and counts bytes. An empty text passes, so a handler that treats an
    // empty name or path specially must test for it.
    if (data.size() > limit) return false;
    text.assign(reinterpret_cast<const char*>(data.data()), data.size());
    return text.find('\0') == std::string::npos;
}

// Takes the first `len` bytes of `data` as a text, leaving the rest.
bool SplitText(wire::Bytes& data, std::uint32_t len, std::size_t limit, std::string& text) {
    // Checked before first(), which is undefined for a count beyond the span. `data` moves on only
    // after success: with 10 bytes and a `len` of 4, the text gets bytes 0 to 3 and 6 bytes remain
    // for the next field.
    if (len > data.size()) return false;
    if (!TakeText(data.first(len), limit, text)) return false;
    data = data.subspan(len);
    return true;
}

// A buffer the size the caller gave, up to what one message carries; a
// bigger caller buffer changes no answer, as nothing stored is bigger.
std::uint32_t Capped(std::uint32_t size, std::uint32_t limit) { return size < limit ? size : limit; }

// A view and not a copy, so `bytes` must outlive the reply call. The length is clamped to the
// vector in case `n` is larger.
wire::Bytes AsData(const std::vector<std::uint8_t>& bytes, std::size_t n) { return {bytes.data(), std::min(n, bytes.size())}; }

// How much of a value's buffer to send: its data, and the terminator the key
// table added after a string stored without one.
std::size_t Answered(std::uint32_t type, const std::vector<std::uint8_t>& bytes, std::uint32_t data_len,
                     std::uint32_t buffer_size) {
    bool text = type == 1 || type == 2 || type == 7;  // REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ
    // For "abc" stored as 3 bytes in a buffer of 10, the last byte is 'c', so 4 bytes are sent.
    // With a buffer of 3 there is no room for a terminator and 3 are sent; a stored "abc" with its
    // zero has length 4 and stays 4. Testing for zero length first keeps the index from wrapping.
    // The length reported in the reply is not changed by this.
    if (text && data_len != 0 && data_len < buffer_size && bytes[data_len - 1] != 0) return data_len + 1;
    return data_len;
}

// Text into a memory file passed with the reply: an export may be larger
// than a message.
int TextFile(const std::string& text) {
    // The caller owns the returned descriptor; -1 means failure, with nothing left open. The
    // offset is rewound at the end because a descriptor passed to another process shares it, and a
    // reader would otherwise start at the end of the text.
    int fd = ::memfd_create("registry-text", MFD_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t at = 0;
    while (at < text.size()) {
        // One write may take only part of the text, so the loop goes on from `at`. A result of
        // zero counts as failure, or the loop could spin without progress.
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        at += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// R names the request being answered and must be given explicitly. The descriptor stays owned here
// and is closed once Reply returns.
template <class R>
void ReplyText(Connection& c, const registry::Result<std::string>& text) {
    Server& s = TheServer();
    if (!text) return s.Fail<R>(c, text.error());
    int fd = TextFile(*text);
    if (fd < 0) return s.Fail<R>(c, kNotEnoughMemory);
    s.Reply<R>(c, 0, {}, {}, std::span<const int>(&fd, 1));
    ::close(fd);
}

}  // namespace

// Null until the start hook has opened the store. Ownership stays with the registry, so callers
// must not delete it.
registry::RegistryStore* MachineRegistryStore() { return TheRegistry().store.get(); }

void On(Connection& c, const proto::RegistryCreateKey& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string subkey, class_name;
    // The payload is the subkey followed directly by the class name. Only the subkey has a length
    // in the request; the class is whatever remains, possibly nothing.
    if (!SplitText(data, request.subkey_len, proto::kMaxRegistryPath, subkey) ||
        !TakeText(data, proto::kMaxRegistryPath, class_name))
        return s.Fail<proto::RegistryCreateKey>(c, kInvalidParameter);
    // Both start at zero, so the reply holds defined values even if CreateKey fails without
    // setting them.
    registry::HKEY key = 0;
    std::uint32_t disposition = 0;
    std::uint32_t error =
        TableOf(c).CreateKey(request.parent, subkey, class_name, request.options, request.access, &key, &disposition);
    s.Reply<proto::RegistryCreateKey>(c, error, {key, disposition});
}

void On(Connection& c, const proto::RegistryOpenKey& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string subkey;
    if (!TakeText(data, proto::kMaxRegistryPath, subkey)) return s.Fail<proto::RegistryOpenKey>(c, kInvalidParameter);
    registry::HKEY key = 0;
    // The handle is entered in the calling process's own table, so it has meaning only in later
    // requests from that process.
    std::uint32_t error = TableOf(c).OpenKey(request.parent, subkey, request.access, &key);
    s.Reply<proto::RegistryOpenKey>(c, error, {key});
}

void On(Connection& c, const proto::RegistryCloseKey& request, wire::Bytes, std::vector<int>&) {
    TheServer().Reply<proto::RegistryCloseKey>(c, TableOf(c).CloseKey(request.key));
}

void On(Connection& c, const proto::RegistryQueryInfo& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    // The `given` bits say which pointers the caller passed. A length of zero cannot say this,
    // since a null pointer and an empty buffer get different treatment in Win32 calls.
    bool want_class = (request.given & proto::kRegClass) != 0;
    bool want_len = (request.given & proto::kRegClassLen) != 0;
    // The extra byte keeps the vector from being empty when the length is 0, so data() is a usable
    // pointer. It also starts as zero and lies beyond the capacity told to the table, so reading
    // the class as a C string ends inside the buffer.
    std::vector<char> class_name(Capped(request.class_len, proto::kMaxRegistryPath) + 1);
    proto::RegistryQueryInfo::Reply reply{};
    reply.class_len = Capped(request.class_len, proto::kMaxRegistryPath);
    std::uint32_t error = TableOf(c).QueryInfoKey(
        request.key, want_class ? class_name.data() : nullptr, want_len ? &reply.class_len : nullptr,
        &reply.subkeys, &reply.max_subkey_len, &reply.max_class_len, &reply.values, &reply.max_value_name_len,
        &reply.max_value_len, &reply.security_len, &reply.last_write);
    std::string text = error == 0 && want_class ? std::string(class_name.data()) : std::string();
    s.Reply<proto::RegistryQueryInfo>(c, error, reply, wire::AsBytes(text));
}

void On(Connection& c, const proto::RegistryEnumKey& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    bool want_class = (request.given & proto::kRegClass) != 0;
    bool want_len = (request.given & proto::kRegClassLen) != 0;
    std::vector<char> name(Capped(request.name_len, proto::kMaxRegistryPath) + 1);
    std::vector<char> class_name(Capped(request.class_len, proto::kMaxRegistryPath) + 1);
    // The lengths go in as buffer capacities and come back as the lengths found, so they must be
    // set before the call.
    proto::RegistryEnumKey::Reply reply{Capped(request.name_len, proto::kMaxRegistryPath),
                                   Capped(request.class_len, proto::kMaxRegistryPath), 0};
    std::uint32_t error = TableOf(c).EnumKeyEx(request.key, request.index, name.data(), &reply.name_len,
                                               want_class ? class_name.data() : nullptr,
                                               want_len ? &reply.class_len : nullptr, &reply.last_write);
    std::string text;
    if (error == 0) {
        // The payload is the name, a zero byte, then the class if wanted. For a name of 8
        // characters, name_len is 8 and the class starts at byte 9.
        text.assign(name.data(), reply.name_len);
        text += '\0';
        if (want_class) text.append(class_name.data(), reply.class_len);
    }
    s.Reply<proto::RegistryEnumKey>(c, error, reply, wire::AsBytes(text));
}

void On(Connection& c, const proto::RegistryEnumValue& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    bool want_data = (request.given & proto::kRegData) != 0;
    bool want_size = (request.given & proto::kRegSize) != 0;
    // One more than the longest name, to leave room for its terminator.
    std::uint32_t name_size = Capped(request.name_len, proto::kMaxRegistryName + 1);
    std::vector<char> name(name_size + 1);
    std::uint32_t data_size = Capped(request.data_len, proto::kMaxRegistryData);
    std::vector<std::uint8_t> bytes(data_size + 1);  // never empty: an empty buffer is still a buffer
    proto::RegistryEnumValue::Reply reply{name_size, 0, data_size};
    std::uint32_t error = TableOf(c).EnumValue(request.key, request.index, name.data(), &reply.name_len, &reply.type,
                                               want_data ? bytes.data() : nullptr,
                                               want_size ? &reply.data_len : nullptr);
    // Data the caller has room for, but more than one message moves.
    if (error == 234 && want_data && request.data_len > data_size && reply.data_len <= request.data_len)
        error = kNotEnoughMemory;
    std::string text;
    if (error == 0) {
        text.assign(name.data(), reply.name_len);
        text += '\0';
        // The data follows the name's zero byte and may hold zeros itself, so the receiver has to
        // split by name_len and not by searching.
        if (want_data)
            text.append(reinterpret_cast<const char*>(bytes.data()),
                        std::min(Answered(reply.type, bytes, reply.data_len, data_size), bytes.size()));
    }
    s.Reply<proto::RegistryEnumValue>(c, error, reply, wire::AsBytes(text));
}

void On(Connection& c, const proto::RegistryQueryValue& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string name;
    if (!TakeText(data, proto::kMaxRegistryName, name)) return s.Fail<proto::RegistryQueryValue>(c, kInvalidParameter);
    bool want_data = (request.given & proto::kRegData) != 0;
    std::uint32_t data_size = Capped(request.data_len, proto::kMaxRegistryData);
    std::vector<std::uint8_t> bytes(data_size + 1);
    proto::RegistryQueryValue::Reply reply{0, data_size};
    // A null data pointer makes this a query for type and size alone; the answer is then in the
    // reply's fields.
    std::uint32_t error = TableOf(c).QueryValueEx(request.key, name, &reply.type, want_data ? bytes.data() : nullptr,
                                                  (request.given & proto::kRegSize) ? &reply.data_len : nullptr);
    if (error == 234 && request.data_len > data_size && reply.data_len <= request.data_len)
        error = kNotEnoughMemory;
    // Bytes are sent only on success and only when asked for. Otherwise the payload is empty,
    // while the type and length still go back with the error.
    std::size_t n = error == 0 && want_data ? Answered(reply.type, bytes, reply.data_len, data_size) : 0;
    s.Reply<proto::RegistryQueryValue>(c, error, reply, AsData(bytes, n));
}

void On(Connection& c, const proto::RegistrySetValue& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string name;
    if (!SplitText(data, request.name_len, proto::kMaxRegistryName, name))
        return s.Fail<proto::RegistrySetValue>(c, kInvalidParameter);
    // After the split, `data` holds just the value. It is not run through TakeText, because zero
    // bytes are legitimate in it; only its size is limited, with an error distinct from that of a
    // bad name.
    if (data.size() > proto::kMaxRegistryData) return s.Fail<proto::RegistrySetValue>(c, kNotEnoughMemory);
    s.Reply<proto::RegistrySetValue>(c, TableOf(c).SetValueEx(request.key, name, request.type, data));
}

void On(Connection& c, const proto::RegistryDeleteKey& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string subkey;
    if (!TakeText(data, proto::kMaxRegistryPath, subkey)) return s.Fail<proto::RegistryDeleteKey>(c, kInvalidParameter);
    s.Reply<proto::RegistryDeleteKey>(c, TableOf(c).DeleteKey(request.key, subkey));
}

void On(Connection& c, const proto::RegistryDeleteValue& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string name;
    // An empty name is let through: in Win32 it stands for the key's default value.
    if (!TakeText(data, proto::kMaxRegistryName, name)) return s.Fail<proto::RegistryDeleteValue>(c, kInvalidParameter);
    s.Reply<proto::RegistryDeleteValue>(c, TableOf(c).DeleteValue(request.key, name));
}

void On(Connection& c, const proto::RegistryFlushKey& request, wire::Bytes, std::vector<int>&) {
    TheServer().Reply<proto::RegistryFlushKey>(c, TableOf(c).FlushKey(request.key));
}

void On(Connection& c, const proto::RegistryExport&, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    // Export works on the store by path and not through a key table, so it neither needs nor opens
    // a handle.
    registry::RegistryStore& store = *TheRegistry().store;
    std::string path;
    if (!TakeText(data, proto::kMaxRegistryPath, path)) return s.Fail<proto::RegistryExport>(c, kInvalidParameter);
    // An empty path means the whole registry, so it must be handled before the path lookup.
    if (path.empty()) return ReplyText<proto::RegistryExport>(c, registry::ExportRegistry(store));
    // HKEY_CURRENT_USER in a path is resolved to the user's profile, whichever account the asking
    // process runs under.
    auto key = registry::FindKeyByPath(store, path, ProfileKey(s, proto::Account::User), false);
    if (!key) return s.Fail<proto::RegistryExport>(c, key.error());
    ReplyText<proto::RegistryExport>(c, registry::ExportKey(store, *key));
}

void On(Connection& c, const proto::RegistryImport&, wire::Bytes, std::vector<int>& fds) {
    Server& s = TheServer();
    if (fds.size() != 1) return s.Fail<proto::RegistryImport>(c, kInvalidParameter);
    // Only a file, whose reads never wait, and of a bounded size: the loop
    // serves the whole machine.
    struct stat file{};
    // A pipe or socket could block the read, so anything but a regular file is refused before
    // reading starts.
    if (::fstat(fds[0], &file) != 0 || !S_ISREG(file.st_mode))
        return s.Reply<proto::RegistryImport>(c, kInvalidParameter, {}, wire::AsBytes(std::string("not a file")));
    // Tested before the buffer is allocated, as the size comes from the caller's file.
    if (file.st_size > static_cast<off_t>(proto::kMaxRegistryText))
        return s.Reply<proto::RegistryImport>(c, kNotEnoughMemory, {},
                                              wire::AsBytes(std::string("larger than a registry text can be")));
    std::string text(static_cast<std::size_t>(file.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        // Reading at an explicit offset ignores the descriptor's own position and leaves it
        // unmoved, which matters because the sender shares that position.
        ssize_t n = ::pread(fds[0], text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0) return s.Fail<proto::RegistryImport>(c, 1012);  // ERROR_CANTREAD
        // The file can shrink after fstat. If it reported 100 bytes and now ends at 60, the loop
        // stops and the resize below cuts the 40 filler zeros, so they are not parsed as text.
        // Growth is ignored: no more than the reported size is read.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    std::string problem;
    std::uint32_t error = registry::ImportRegistry(*TheRegistry().store, text,
                                                   ProfileKey(s, proto::Account::User), &problem);
    if (error == 0) s.Log("registry: imported " + std::to_string(text.size()) + " bytes of text");
    // Whatever the import wrote to `problem` goes back with the error code, so the client can show
    // more than a number.
    s.Reply<proto::RegistryImport>(c, error, {}, wire::AsBytes(problem));
}

void On(Connection& c, const proto::RegistryShow&, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    registry::RegistryStore& store = *TheRegistry().store;
    std::string path;
    if (!TakeText(data, proto::kMaxRegistryPath, path)) return s.Fail<proto::RegistryShow>(c, kInvalidParameter);
    // Unlike export, an empty path has no special meaning here and goes to the lookup like any
    // other.
    auto key = registry::FindKeyByPath(store, path, ProfileKey(s, proto::Account::User), false);
    if (!key) return s.Fail<proto::RegistryShow>(c, key.error());
    ReplyText<proto::RegistryShow>(c, registry::ShowKey(store, *key));
}

}  // namespace server
