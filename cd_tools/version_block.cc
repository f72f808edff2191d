#include "cd_tools/version_block.h"

namespace {

constexpr VersionNumbers kProjectVersion = {ORV_VERSION_MAJOR, ORV_VERSION_MINOR, ORV_VERSION_PATCH,
                                            0};

// Lies in a section of its own, so the block can also be read from the file.
alignas(4)
    __attribute__((section(".orv_version"),
                   used)) const std::array<uint8_t, kVersionBlockWithTranslationSize> kOwnBlock =
        MakeVersionBlock<kVersionBlockWithTranslationSize>(kProjectVersion, kProjectVersion);

}  // namespace

std::vector<uint8_t> OwnVersionBlock() { return {kOwnBlock.begin(), kOwnBlock.end()}; }
