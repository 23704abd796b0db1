/*
 * Keeps server answers in memory and gives them out again while the join generation and one epoch
 * word of the system page both stand still. A caller takes a mark with Now before it asks the
 * server and passes it to Keep with the reply; Keep stores the answer only if nothing moved in
 * between, and Find returns it later. Now, Find, Keep and Forget lock the one mutex, while Refresh
 * and Drop expect it held. InventoryText uses such a cache with a deadline as a further limit.
 */
#include "kept_answers.h"

namespace win32 {

namespace {

// What one process keeps at most; past it, everything goes and fills again.
constexpr std::size_t kMaxKeptBytes = 1 << 20;
// Sixteen answers of this size fill the whole 1 MiB, so one large reply can't crowd out the rest.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

std::size_t SizeOf(const std::string& key, const KeptAnswer& answer) {
    return key.size() + answer.reply.size() + answer.data.size();
}

}  // namespace

// Read only while on a machine: Page() would join one.
std::uint32_t KeptAnswers::Load() const { return arena::LoadEpoch(arena::System()->*word_); }

void KeptAnswers::Drop(Answers& answers) {
    // The min keeps the unsigned total from wrapping below zero.
    for (const auto& [key, answer] : answers) bytes_ -= std::min(bytes_, SizeOf(key, answer));
    answers.clear();
}

void KeptAnswers::Refresh(std::uint32_t join, std::uint32_t epoch) {
    // forgets_ is left alone by a refresh, because marks already taken are still compared with its
    // counts.
    if (join == join_ && epoch == epoch_) return;
    owners_.clear();
    bytes_ = 0;
    join_ = join;
    epoch_ = epoch;
}

std::string KeptAnswers::HandleOwner(std::uint32_t handle) {
    // The handle goes in as its four raw bytes, zeros included, so the length must be given
    // explicitly.
    return std::string("h") + std::string(reinterpret_cast<const char*>(&handle), sizeof handle);
}

KeptAnswers::Mark KeptAnswers::Epoch() const {
    Mark mark;
    mark.join = JoinGeneration();
    if (mark.join != 0) mark.epoch = Load();
    return mark;
}

KeptAnswers::Mark KeptAnswers::Now(std::uint32_t handle) {
    Mark mark = Epoch();
    mark.handle = handle;
    std::lock_guard lock(mutex_);
    auto found = forgets_.find(handle);
    if (found != forgets_.end()) mark.forgets = found->second;
    return mark;
}

bool KeptAnswers::Find(const std::string& owner, const std::string& key, KeptAnswer& out) {
    Mark now = Epoch();
    if (now.join == 0) return false;
    std::lock_guard lock(mutex_);
    Refresh(now.join, now.epoch);
    auto found = owners_.find(owner);
    if (found == owners_.end()) return false;
    auto answer = found->second.find(key);
    if (answer == found->second.end()) return false;
    out = answer->second;
    return true;
}

void KeptAnswers::Keep(const Mark& before, const std::string& owner, const std::string& key, KeptAnswer answer) {
    Mark now = Epoch();
    if (before.join == 0 || now.join != before.join || now.epoch != before.epoch) return;
    std::size_t size = SizeOf(key, answer);
    if (size > kMaxAnswerBytes) return;
    std::lock_guard lock(mutex_);
    Refresh(before.join, before.epoch);
    auto forgets = forgets_.find(before.handle);
    // A Forget since the mark refuses the answer: marked at 0, the handle now counts 1, and the
    // reply may be about an object already closed.
    if ((forgets != forgets_.end() ? forgets->second : 0) != before.forgets) return;
    if (bytes_ + size > kMaxKeptBytes) {
        owners_.clear();
        bytes_ = 0;
    }
    // An answer already kept under this key stays, and then its bytes must not be counted twice.
    auto [at, added] = owners_[owner].try_emplace(key, std::move(answer));
    if (added) bytes_ += size;
}

void KeptAnswers::Forget(std::uint32_t handle) {
    std::lock_guard lock(mutex_);
    // Counted even when nothing is kept, since a request for this handle may still be under way.
    ++forgets_[handle];
    auto found = owners_.find(HandleOwner(handle));
    if (found == owners_.end()) return;
    Drop(found->second);
    owners_.erase(found);
}

DWORD InventoryText(std::string& text) {
    static KeptAnswers kept(&arena::SystemPage::hardware_epoch);
    // Until the scenario's next event the PC changes only through the tool,
    // which moves the epoch.
    auto before_deadline = [] {
        arena::SystemPage* page = arena::System();
        return MachineMs(page) < arena::LoadHardwareDeadline(page);
    };
    KeptAnswer answer;
    if (JoinGeneration() != 0 && before_deadline() && kept.Find("", "", answer)) {
        text = answer.data;
        return answer.error;
    }
    // The mark must come before the request, or a change during the call would go unseen.
    KeptAnswers::Mark mark = kept.Now(0);
    bool in_time = mark.join != 0 && before_deadline();
    text.clear();
    DWORD error = Call(proto::QueryInventory{}, {}, nullptr, &text);
    if (error == 0 && in_time) kept.Keep(mark, "", "", {error, {}, text});
    return error;
}

}  // namespace win32
