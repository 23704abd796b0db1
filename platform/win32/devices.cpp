// Devices: opening "\\.\NAME", DeviceIoControl and OpenVxDHandle. The
// driver runs in the machine server; the buffers travel with the request
// and come back as the driver left them. The caller's own memory is read
// and written with the process_vm calls on itself, so that a bad address
// is an error, never a fault.
#include "devices.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "client.h"
#include "named_handles.h"

namespace win32 {

namespace {

bool ReadOwn(const void* address, void* out, std::size_t size) {
    if (size == 0) return true;
    iovec local{out, size};
    iovec remote{const_cast<void*>(address), size};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool WriteOwn(void* address, const void* in, std::size_t size) {
    if (size == 0) return true;
    iovec local{const_cast<void*>(in), size};
    iovec remote{address, size};
    return ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

}  // namespace

HANDLE OpenDevice(const std::string& name, DWORD access, DWORD flags) {
    proto::OpenDevice request{access, flags};
    proto::OpenDevice::Reply reply{};
    if (!Succeeded(Call(request, wire::AsBytes(name), &reply))) return INVALID_HANDLE_VALUE;
    return MakeHandle(reply.handle);
}

// A callback of the server in the middle of a request: read or write this
// process's memory. Answers false when the message is not one.
bool ServeCallback(int fd, const wire::Message& message) {
    if (message.header.flags != proto::kCallback || message.payload.size() < sizeof(proto::DeviceCallback))
        return false;
    proto::DeviceCallback callback;
    std::memcpy(&callback, message.payload.data(), sizeof callback);
    std::uint32_t status = 1;
    void* address = reinterpret_cast<void*>(static_cast<std::uintptr_t>(callback.address));
    std::vector<std::uint8_t> data;
    if (callback.size <= proto::kMaxCallbackData) {
        if (callback.write != 0) {
            if (message.payload.size() == sizeof callback + callback.size &&
                WriteOwn(address, message.payload.data() + sizeof callback, callback.size))
                status = 0;
        } else {
            data.resize(callback.size);
            if (ReadOwn(address, data.data(), data.size())) status = 0;
        }
    }
    if (status != 0) data.clear();
    wire::Send(fd, message.header.code, proto::kCallbackAnswer, {wire::AsBytes(status), data});
    return true;
}

}  // namespace win32

extern "C" {

WIN32_EXPORT BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                         DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                         LPDWORD lpBytesReturned, LPOVERLAPPED) {
    using namespace win32;
    if (nInBufferSize > proto::kMaxIoBuffer || nOutBufferSize > proto::kMaxIoBuffer) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::size_t in_size = lpInBuffer ? nInBufferSize : 0;
    std::size_t out_size = lpOutBuffer ? nOutBufferSize : 0;
    std::vector<std::uint8_t> data(in_size + out_size);
    if (!ReadOwn(lpInBuffer, data.data(), in_size) || !ReadOwn(lpOutBuffer, data.data() + in_size, out_size)) {
        ::SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    proto::DeviceIoControl request{};
    request.handle = HandleValue(hDevice);
    request.code = dwIoControlCode;
    request.in_address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(lpInBuffer));
    request.in_size = nInBufferSize;
    request.out_address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(lpOutBuffer));
    request.out_size = nOutBufferSize;
    proto::DeviceIoControl::Reply reply{};
    std::string answer;
    DWORD error = Call(request, data, &reply, &answer);
    if (answer.size() == in_size + out_size) {
        // The driver's buffers, written back; the input first, so that one
        // buffer given as both ends up as the output.
        WriteOwn(lpInBuffer, answer.data(), in_size);
        WriteOwn(lpOutBuffer, answer.data() + in_size, out_size);
        if (lpBytesReturned != nullptr) WriteOwn(lpBytesReturned, &reply.bytes_returned, sizeof(DWORD));
    }
    return Succeeded(error) ? TRUE : FALSE;
}

WIN32_EXPORT HANDLE WINAPI OpenVxDHandle(HANDLE hSource) {
    using namespace win32;
    proto::OpenVxDHandle request{named::ServerValue(hSource)};
    proto::OpenVxDHandle::Reply reply{};
    if (!Succeeded(Call(request, {}, &reply))) return nullptr;
    return MakeHandle(reply.ring0_handle);
}

}  // extern "C"
