// The source walk with its failure lines handed to a function instead of a FailureLog, so that a
// walk running on another thread can pass them on in order with the files.
#pragma once

#include <functional>
#include <string_view>

#include "core/fs_internal.h"
#include "core/scan.h"

namespace kesto::internal {

using FailureSink = std::function<void(std::string_view subject, std::string_view error)>;

// A SourceFileHandler that is also told where the file is: its folder stays open only for the
// time of the call.
using SourceFileAtHandler = std::function<tl::expected<void, EngineError>(SourceFile&&, FileAt)>;

// walk_source() of scan.h, every failure line given to failed (on the walk's thread).
tl::expected<WalkSummary, EngineError> walk_source(
    const std::filesystem::path& root, const std::filesystem::path& destination,
    const CompiledFilter& filter, bool follow_symlinks, const std::atomic<bool>& cancel,
    const FailureSink& failed, const SourceFileAtHandler& on_file);

}  // namespace kesto::internal
