/*
 * Serves real files to the code under test through numbered handles. A guest path is resolved
 * below one of the configured roots, the result is opened read-only, and size, read and close then
 * find the stream by its handle in the files map. Requested directory kinds, open attempts and
 * closes are recorded for tests to check.
 */
#pragma once

// A RecordingHost that also has host folders and files: cdrom0: and host0:
// paths map under folders of the test's own, and must stay inside them, as
// the runtime's guest-path sandbox requires.

#include "recording_host.h"
#include "runtime/iop/iop_device_path.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace iop_test {

class FileHost : public RecordingHost {
public:
    // Closes what the code under test left open. closeHostFile erases its entry, so no stream is
    // closed twice.
    ~FileHost() override {
        for (auto& [handle, stream] : files)
            std::fclose(stream);
    }

    std::string hostDirectory(uint32_t kind) override {
        directoryKinds.push_back(kind);
        switch (kind) {
        case 1:
            return cdromRoot;
        case 2:
            return discImage;
        case 3:
            return hostRoot;
        case 4:
            return cardFolder;
        default:
            return {};
        }
    }

    std::string resolveGuestPath(std::string_view guestPath) override {
        namespace fs = std::filesystem;
        const plexo::iop::IopDevicePath parsed = plexo::iop::parseIopDevicePath(guestPath);
        std::string root;
        if (parsed.kind == plexo::iop::IopDeviceKind::cdrom)
            root = cdromRoot;
        else if (parsed.kind == plexo::iop::IopDeviceKind::host)
            root = hostRoot;
        // Covers other device kinds as well as a root the test has not set.
        if (root.empty())
            return {};
        // Normalised before the check, because a path such as a/../../x only shows its leading ..
        // afterwards.
        const fs::path relative = fs::path(parsed.rest).lexically_normal();
        if (relative.is_absolute() || (!relative.empty() && *relative.begin() == ".."))
            return {};
        return (fs::path(root) / relative).lexically_normal().string();
    }

    uint64_t openHostFile(std::string_view hostPath) override {
        // Recorded before the open, so failed attempts are listed too.
        opened.emplace_back(hostPath);
        std::FILE* stream = std::fopen(std::string(hostPath).c_str(), "rb");
        if (!stream)
            return 0;
        // Handles start at 1, which leaves 0 to mean failure.
        const uint64_t handle = nextHandle++;
        files[handle] = stream;
        return handle;
    }
    bool hostFileSize(uint64_t handle, uint64_t& size) override {
        size = 0;
        const auto it = files.find(handle);
        // This moves the stream position, which is why readHostFile seeks before every read.
        if (it == files.end() || std::fseek(it->second, 0, SEEK_END) != 0)
            return false;
        size = static_cast<uint64_t>(std::ftell(it->second));
        return true;
    }
    bool readHostFile(uint64_t handle, uint64_t offset, void* buffer, uint64_t length,
                      uint64_t& bytesRead) override {
        bytesRead = 0;
        const auto it = files.find(handle);
        if (it == files.end() || std::fseek(it->second, static_cast<long>(offset), SEEK_SET) != 0)
            return false;
        // A short read still succeeds: 8 bytes asked at offset 10 of a 12-byte file give bytesRead
        // = 2.
        bytesRead = std::fread(buffer, 1, length, it->second);
        return true;
    }
    void closeHostFile(uint64_t handle) override {
        const auto it = files.find(handle);
        if (it == files.end())
            return;
        std::fclose(it->second);
        files.erase(it);
        // Counts only handles that were open, so a repeated close does not raise it.
        ++closes;
    }

    // The whole line must match, not just a part of it, and its level is ignored.
    bool logged(const std::string& text) const {
        for (const auto& [level, line] : logs)
            if (line == text)
                return true;
        return false;
    }

    std::string cdromRoot, hostRoot, discImage;
    std::map<uint64_t, std::FILE*> files;
    std::vector<std::string> opened;
    uint64_t nextHandle = 1;
    int closes = 0;
};

} // namespace iop_test
