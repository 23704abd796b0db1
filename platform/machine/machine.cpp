#include "machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cmos.h"
#include "firmware.h"
#include "pci.h"
#include "../shared/arena.h"

namespace simpc {

Machine::Machine(std::shared_ptr<const MachineDescription> description)
    : description_(std::move(description)), cmos_(std::make_unique<Cmos>()), pci_(std::make_unique<PciBus>()) {
    real_mode_.read = [this](std::uint16_t segment, std::uint32_t offset, std::span<std::uint8_t> out) {
        return ReadPhysical(segment * 16u + (offset & 0xFFFFu), out);
    };
    real_mode_.write = [this](std::uint16_t segment, std::uint32_t offset, std::span<const std::uint8_t> in) {
        return WritePhysical(segment * 16u + (offset & 0xFFFFu), in);
    };
}

Machine::~Machine() = default;

Machine::CreateResult Machine::Create(std::shared_ptr<const MachineDescription> description) {
    CreateResult result;
    if (!description) {
        result.error = "no machine description";
        return result;
    }
    std::unique_ptr<Machine> machine(new Machine(std::move(description)));
    if (!machine->Build(result.error)) return result;
    machine->own_memory_.assign(arena::kPhysicalSize, 0);
    if (!machine->BuildFirmware(machine->own_memory_)) {
        result.error = "the firmware does not fit its memory";
        return result;
    }
    result.machine = std::move(machine);
    return result;
}

bool Machine::Build(std::string& error) {
    facts_ = description_->Facts();
    cmos_->Initialize(*description_);
    cmos_->Attach(*this);
    for (const PciFunctionFacts& function : facts_.pci_functions) pci_->Add(function);
    pci_->Attach(*this);
    for (const Family* family : Families()) {
        auto it = description_->families.find(family->key);
        if (it == description_->families.end() || family->build == nullptr) continue;
        family->build(*it->second, *this);
    }
    for (const ScenarioEvent& event : description_->scenario) {
        scenario_.Add(event.at_ms, description_->file + ":" + std::to_string(event.line), [this, &event] {
            now_ms_ = std::max(now_ms_, event.at_ms);
            std::string errors;
            for (const auto& [key, value] : event.changes) {
                std::string error = Change(event.target, key, value);
                if (!error.empty()) errors += (errors.empty() ? "" : "; ") + error;
            }
            return errors;
        });
    }
    (void)error;
    return true;
}

bool Machine::BuildFirmware(std::span<std::uint8_t> image) {
    if (image.size() < arena::kPhysicalSize) return false;
    physical_ = image;
    return firmware::Build(*this);
}

bool Machine::ReadPhysical(std::uint32_t address, std::span<std::uint8_t> out) const {
    if (address > physical_.size() || out.size() > physical_.size() - address) return false;
    std::memcpy(out.data(), physical_.data() + address, out.size());
    return true;
}

bool Machine::WritePhysical(std::uint32_t address, std::span<const std::uint8_t> in) {
    if (address > physical_.size() || in.size() > physical_.size() - address) return false;
    std::memcpy(physical_.data() + address, in.data(), in.size());
    return true;
}

void Machine::OnInterrupt(int vector, std::uint16_t ax, BiosHandler handler, std::uint16_t mask) {
    auto& list = interrupts_[vector];
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const InterruptEntry& e) { return e.ax == (ax & mask) && e.mask == mask; }),
               list.end());
    list.push_back({static_cast<std::uint16_t>(ax & mask), mask, std::move(handler)});
}

void Machine::OnEntry(std::uint32_t linear, BiosHandler handler) { entries_[linear] = std::move(handler); }

void Machine::Interrupt(int vector, BiosRegisters& regs) { Interrupt(vector, regs, real_mode_); }

void Machine::Interrupt(int vector, BiosRegisters& regs, const BiosAddressing& addressing) {
    BiosCall call{regs, addressing};
    auto it = interrupts_.find(vector);
    if (it != interrupts_.end()) {
        const InterruptEntry* best = nullptr;
        for (const InterruptEntry& entry : it->second) {
            if ((regs.ax() & entry.mask) != entry.ax) continue;
            if (best == nullptr || entry.mask > best->mask) best = &entry;
        }
        if (best != nullptr) {
            best->handler(call);
            return;
        }
    }
    // No such function: the BIOS answers CF set and AH = 86h.
    regs.Fail(kBiosUnsupported);
}

bool Machine::CallEntry(std::uint32_t linear, BiosRegisters& regs, const BiosAddressing& addressing) {
    auto it = entries_.find(linear);
    if (it == entries_.end()) return false;
    BiosCall call{regs, addressing};
    it->second(call);
    return true;
}

bool Machine::CallEntry(std::uint32_t linear, BiosRegisters& regs) { return CallEntry(linear, regs, real_mode_); }

void Machine::OnPorts(std::uint16_t first, std::uint16_t count, PortHandler handler) {
    ports_.push_back({first, count, std::move(handler)});
}

std::uint32_t Machine::In(std::uint16_t port, int width) {
    // The latest registration of a port wins, so a family can take over one.
    for (auto it = ports_.rbegin(); it != ports_.rend(); ++it) {
        if (port >= it->first && port - it->first < it->count && it->handler.in) {
            std::uint32_t value = it->handler.in(port, width);
            return width == 1 ? (value & 0xFF) : width == 2 ? (value & 0xFFFF) : value;
        }
    }
    return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;  // nothing decodes it
}

void Machine::Out(std::uint16_t port, int width, std::uint32_t value) {
    for (auto it = ports_.rbegin(); it != ports_.rend(); ++it) {
        if (port >= it->first && port - it->first < it->count && it->handler.out) {
            it->handler.out(port, width, value);
            return;
        }
    }
}

void Machine::AddDevice(std::unique_ptr<Device> device) { devices_.push_back(std::move(device)); }

Device* Machine::FindDevice(std::string_view name) {
    for (auto& device : devices_) {
        if (device->Name() == name) return device.get();
    }
    return nullptr;
}

std::vector<std::string> Machine::DeviceNames() const {
    std::vector<std::string> names;
    for (const auto& device : devices_) names.push_back(device->Name());
    return names;
}

std::string Machine::Change(std::string_view device, std::string_view key, std::string_view value) {
    Device* target = FindDevice(device);
    if (target == nullptr) return "no device '" + std::string(device) + "'";
    return target->Change(key, value);
}

std::vector<std::string> Machine::AdvanceTo(std::uint64_t ms) {
    std::vector<std::string> errors = scenario_.ApplyDue(ms);
    now_ms_ = std::max(now_ms_, ms);
    return errors;
}

std::uint64_t Machine::NextEventTime() const { return scenario_.NextDeadline().value_or(UINT64_MAX); }

}  // namespace simpc
