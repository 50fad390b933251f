#include "deepscan/carving.h"

#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "deepscan/file_type_table.h"
#include "deepscan/formats/compound_file.h"
#include "deepscan/formats/tiff.h"
#include "deepscan/identify.h"
#include "engine/conversions.h"
#include "engine/fat/fat_layout.h"
#include "engine/fat/fat_table.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/ntfs/attribute_value.h"
#include "engine/validators/mft_record.h"
#include "engine/volume/cluster_map.h"
#include "engine/volume/exfat_shifts.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

constexpr uint64_t ALL_ONES = ~uint64_t(0);
constexpr uint32_t EXFAT_END_OF_CHAIN = 0xFFFFFFFF;
constexpr uint64_t BLOCK_TARGET_BYTES = 8u << 20;
constexpr uint64_t BLOCK_MAX_BYTES = 32u << 20;
constexpr uint32_t HEADER_MAX_BYTES = 64 * 1024;
constexpr size_t HUGE_PAGE_BYTES = 2u << 20;

// Codes of one kind: equal, or both ZIP packages (a part of an Office file is a ZIP entry too).
bool SameKind(FileTypeCode a, FileTypeCode b) {
    static const FileTypeCode ZIPS[] = {MakeFileTypeCode("zip"), MakeFileTypeCode("docx"), MakeFileTypeCode("xlsx"),
                                        MakeFileTypeCode("pptx")};
    auto zip = [](FileTypeCode c) { return std::find(std::begin(ZIPS), std::end(ZIPS), c) != std::end(ZIPS); };
    return a == b || (zip(a) && zip(b));
}

bool IsCompoundFileHeader(std::span<const uint8_t> header) {
    return header.size() >= sizeof COMPOUND_FILE_SIGNATURE &&
           std::memcmp(header.data(), COMPOUND_FILE_SIGNATURE, sizeof COMPOUND_FILE_SIGNATURE) == 0;
}

// The first-sector classifier names a compound file and estimates its length from the header alone; the FAT and
// the directory know better. A file whose root holds a Word, PowerPoint or Excel stream is that document, sized by
// its FAT (LibreOffice's layout, which the classifier calls db or nothing, included); a doc, xls or ppt of the
// classifier takes the FAT's length for the estimate when the FAT holds together; anything else stays as it was.
// True when it set code and size.
bool SizeCompoundFile(const CompoundFileExtent& extent, FileTypeCode* code, uint64_t* size) {
    const bool office =
        *code == MakeFileTypeCode("doc") || *code == MakeFileTypeCode("xls") || *code == MakeFileTypeCode("ppt");
    if (extent.size == 0 || (extent.code == FILE_TYPE_UNKNOWN && !office)) return false;
    if (extent.code != FILE_TYPE_UNKNOWN) *code = extent.code;
    *size = extent.size;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The free-unit stream

bool FreeUnitStream::Free(uint64_t unit) const {
    if (unit < beginUnit || unit >= endUnit) return false;
    if (layout != UnitLayout::SEQUENTIAL && !table) return true;  // no map: every unit may hold a lost file
    switch (layout) {
        case UnitLayout::SEQUENTIAL:
            return true;
        case UnitLayout::NTFS_BITMAP:
            return !(table->bitmap[unit / 8] & (1u << (unit % 8)));
        case UnitLayout::FAT32: {
            const uint32_t e = table->fat[unit] & FAT32_ENTRY_MASK;
            return e == 0 || (e >= FAT32_RESERVED_FIRST && e <= FAT32_BAD_CLUSTER);
        }
        case UnitLayout::EXFAT: {
            if (inUse) return !inUse->InUse(SectorOf(unit) * bytesPerSector, UnitBytes());
            const uint32_t e = table->fat[unit];
            return e <= 2 || (uint64_t(e) >= clusterCount + 2 && e != EXFAT_END_OF_CHAIN);
        }
    }
    return false;
}

uint64_t FreeUnitStream::NextFree(uint64_t unit) const {
    if (unit < beginUnit) unit = beginUnit;
    if (layout == UnitLayout::SEQUENTIAL || !table) return std::min(unit, endUnit);
    if (layout == UnitLayout::NTFS_BITMAP) {
        // Whole bytes of a bitmap in use are passed over at once.
        while (unit < endUnit) {
            if (unit % 8 == 0 && table->bitmap[unit / 8] == 0xFF) {
                unit += 8;
                continue;
            }
            if (Free(unit)) return unit;
            ++unit;
        }
        return endUnit;
    }
    for (; unit < endUnit; ++unit)
        if (Free(unit)) return unit;
    return endUnit;
}

uint64_t FreeUnitStream::FirstByteOf(uint64_t unit) const {
    const uint64_t sector = SectorOf(unit);
    return beginSector > sector ? (beginSector - sector) * bytesPerSector : 0;
}

uint64_t FreeUnitStream::EndByteOf(uint64_t unit) const {
    const uint64_t sector = SectorOf(unit);
    if (sector >= endSector) return 0;
    return std::min(sectorsPerUnit, endSector - sector) * bytesPerSector;
}

// ---------------------------------------------------------------------------------------------------------------
// Side reads

size_t StreamSideReader::ReadAfter(uint64_t unit, uint64_t offset, uint64_t skip, std::span<uint8_t> out) {
    if (!device_.Valid() || out.empty()) return 0;
    // Walk the stream forward to the first byte wanted. Every step moves to a later unit, so the walk ends within
    // the range's units.
    auto advance = [&](uint64_t* u, uint64_t* o) {
        while (*u < stream_.endUnit && *o >= stream_.EndByteOf(*u)) {
            *u = stream_.NextFree(*u + 1);
            *o = *u < stream_.endUnit ? stream_.FirstByteOf(*u) : 0;
        }
        return *u < stream_.endUnit;
    };
    if (!advance(&unit, &offset)) return 0;
    while (skip > 0) {
        const uint64_t room = stream_.EndByteOf(unit) - offset;
        if (skip < room) {
            offset += skip;
            break;
        }
        skip -= room;
        offset += room;
        if (!advance(&unit, &offset)) return 0;
    }
    size_t filled = 0;
    while (filled < out.size() && advance(&unit, &offset)) {
        // The free units that follow on the device are read at once.
        uint64_t length = stream_.EndByteOf(unit) - offset;
        uint64_t last = unit;
        while (filled + length < out.size() && last + 1 < stream_.endUnit && stream_.Free(last + 1) &&
               stream_.FirstByteOf(last + 1) == 0) {
            ++last;
            length += stream_.EndByteOf(last);
        }
        length = std::min<uint64_t>(length, out.size() - filled);
        const uint64_t at = stream_.SectorOf(unit) * stream_.bytesPerSector + offset;
        if (!device_.handle->ReadExact(out.data() + filled, size_t(length), at)) return filled;
        filled += size_t(length);
        // Back to unit terms: the bytes read end inside unit `last` or at its end.
        uint64_t consumed = length;
        while (consumed > 0) {
            const uint64_t room = stream_.EndByteOf(unit) - offset;
            if (consumed < room) {
                offset += consumed;
                break;
            }
            consumed -= room;
            offset += room;
            if (consumed > 0) {
                ++unit;
                offset = stream_.FirstByteOf(unit);
            }
        }
    }
    return filled;
}

// ---------------------------------------------------------------------------------------------------------------
// The scanner

TypeCarver::TypeCarver(const FreeUnitStream& stream, CarveSideReader& side, const CarveOptions& options,
                       Recorder recorder, KeepGoing keepGoing, Progress progress)
    : stream_(stream),
      side_(side),
      options_(options),
      recorder_(std::move(recorder)),
      keepGoing_(std::move(keepGoing)),
      progress_(std::move(progress)) {
    options_.headerLength = std::max<uint32_t>(options_.headerLength, uint32_t(MIN_SCAN_BYTES));
    options_.sideBytes = std::max<uint64_t>(options_.sideBytes, options_.headerLength);
}

TypeCarver::~TypeCarver() {
    ReleaseTypeScanContext(ctx_);
}

const TypeCarver::WindowRun& TypeCarver::RunAt(uint64_t q) const {
    auto it =
        std::upper_bound(runs_.begin(), runs_.end(), q, [](uint64_t v, const WindowRun& r) { return v < r.start; });
    return *(it - 1);
}

uint64_t TypeCarver::SectorAt(uint64_t q, uint64_t* unit) const {
    const WindowRun& r = RunAt(q);
    const uint64_t inRun = r.run.offset + (q - r.start);
    const uint64_t unitBytes = stream_.UnitBytes();
    const uint64_t u = r.run.unit + inRun / unitBytes;
    if (unit) *unit = u;
    return stream_.SectorOf(u) + (inRun % unitBytes) / stream_.bytesPerSector;
}

bool TypeCarver::Feed(std::span<const uint8_t> bytes, std::span<const CarveRun> runs) {
    return Feed(std::span<const std::span<const uint8_t>>(&bytes, 1), runs);
}

bool TypeCarver::FeedInPlace(uint8_t* block, uint64_t room, uint64_t bytes, std::span<const CarveRun> runs,
                             std::span<const uint8_t> noStart) {
    if (ended_) return false;
    if (bytes == 0) return true;
    // What is left of the last block (less than a header length) goes right before the new one, which becomes the
    // window as it lies: the block's bytes are never copied. A carry larger than the room takes the copying way.
    if (length_ > room) {
        const std::span<const uint8_t> piece(block + room, size_t(bytes));
        return Feed(std::span<const std::span<const uint8_t>>(&piece, 1), runs, noStart);
    }
    if (!TakeMarks(bytes, noStart)) return false;
    uint8_t* start = block + room - length_;
    if (length_ > 0) std::memmove(start, window_, size_t(length_));
    window_ = start;
    inPlace_ = true;
    return Take(bytes, runs);
}

bool TypeCarver::Feed(std::span<const std::span<const uint8_t>> pieces, std::span<const CarveRun> runs,
                      std::span<const uint8_t> noStart) {
    if (ended_) return false;
    uint64_t total = 0;
    for (const std::span<const uint8_t>& piece : pieces) total += piece.size();
    if (total == 0) return true;
    if (!OwnWindow(length_ + total) || !TakeMarks(total, noStart)) return false;
    uint64_t filled = length_;
    for (const std::span<const uint8_t>& piece : pieces) {
        if (piece.empty()) continue;
        std::memcpy(window_ + filled, piece.data(), piece.size());
        filled += piece.size();
    }
    return Take(total, runs);
}

bool TypeCarver::TakeMarks(uint64_t total, std::span<const uint8_t> noStart) {
    const uint64_t bps = stream_.bytesPerSector;
    if (noStart.size() != total / bps || total % bps != 0 || (!hinted_ && length_ % bps != 0)) noStart = {};
    if (noStart.empty() && !hinted_) return true;
    try {
        // The window's sectors so far had none: they are tried as ever.
        if (!hinted_) noStart_.assign(size_t(length_ / bps), 0);
        hinted_ = true;
        if (noStart.empty())
            noStart_.resize(noStart_.size() + size_t(total / bps), 0);
        else
            noStart_.insert(noStart_.end(), noStart.begin(), noStart.end());
    } catch (const std::bad_alloc&) {
        ended_ = failed_ = true;
        return false;
    }
    return true;
}

bool TypeCarver::OwnWindow(uint64_t bytes) {
    // The window's bytes so far move into storage of the carver's own, large enough for bytes; it is not cleared,
    // as nothing past length_ is ever looked at before it is written.
    if (!inPlace_ && ownBytes_ >= bytes) return true;
    if (ownBytes_ < bytes) {
        // Grown by half again at least, so that windows of changing sizes are not copied at every block.
        const uint64_t size = std::max(bytes, ownBytes_ + ownBytes_ / 2);
        std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[size_t(size)]);
        if (!grown) {
            ended_ = failed_ = true;
            return false;
        }
        if (length_ > 0) std::memcpy(grown.get(), window_, size_t(length_));
        own_ = std::move(grown);
        ownBytes_ = size;
    } else if (length_ > 0) {
        std::memmove(own_.get(), window_, size_t(length_));
    }
    window_ = own_.get();
    inPlace_ = false;
    return true;
}

bool TypeCarver::Take(uint64_t total, std::span<const CarveRun> runs) {
    uint64_t at = length_;
    const uint64_t unitBytes = stream_.UnitBytes();
    for (const CarveRun& run : runs) {
        if (run.bytes == 0) continue;
        // A file waiting for its end: its run goes on with this one, or has ended.
        const uint64_t deviceStart = run.unit * unitBytes + run.offset;
        if (pending_ && pending_->runOpen) {
            if (deviceStart == lastRunEnd_)
                pending_->runEnd += run.bytes;
            else
                pending_->runOpen = false;
        }
        lastRunEnd_ = deviceStart + run.bytes;
        // A run that goes on where the last one stopped on the device joins it.
        if (!runs_.empty()) {
            CarveRun& last = runs_.back().run;
            const uint64_t lastEnd = last.offset + last.bytes;
            if (run.unit * unitBytes + run.offset == last.unit * unitBytes + lastEnd) {
                last.bytes += run.bytes;
                at += run.bytes;
                continue;
            }
        }
        runs_.push_back({at, run});
        at += run.bytes;
    }
    length_ += total;
    return Process(false);
}

bool TypeCarver::Finish() {
    if (ended_) return false;
    const bool ok = Process(true);
    if (ok) {
        CloseRuns();
        ResolvePending(ALL_ONES);
    }
    ended_ = true;
    return ok && !failed_;
}

void TypeCarver::CloseRuns() {
    if (pending_ && pending_->runOpen) {
        pending_->runOpen = false;
        pending_->runEnd = std::min(pending_->runEnd, base_ + length_);
    }
}

bool TypeCarver::Process(bool final) {
    const uint64_t bps = stream_.bytesPerSector;
    const uint64_t keep = final ? MIN_SCAN_BYTES : options_.headerLength;
    uint64_t p = position_;
    uint32_t tick = 0;
    while (p < length_ && length_ - p >= keep) {
        if (!keepGoing_()) {
            // A file waiting for its end keeps what the scan knows of it.
            CloseRuns();
            ResolvePending(ALL_ONES);
            ended_ = true;
            return false;
        }
        if (pending_ && base_ + p >= PendingLimit()) {
            ResolvePending(ALL_ONES);
            if (ended_) return false;
        }
        if (progress_ && (tick++ & 1023) == 0) progress_(SectorAt(p, nullptr));
        const uint8_t known = hinted_ && p / bps < noStart_.size() && length_ - p >= options_.headerLength
                                  ? noStart_[size_t(p / bps)]
                                  : 0;
        if (known == CANDIDATE_NONE) {
            // What TryCandidate would find: nothing can start here.
            ++tried_;
            sideValid_ = false;
            p += bps;
            continue;
        }
        TryCandidate(p, known == CANDIDATE_MAY);
        if (ended_) return false;
        p += bps;
    }
    if (failed_) {
        ended_ = true;
        return false;
    }
    // Carry what is left from the next candidate's position on to the window's start.
    if (p > length_) p = length_;
    std::vector<WindowRun> kept;
    for (const WindowRun& r : runs_) {
        const uint64_t end = r.start + r.run.bytes;
        if (end <= p) continue;
        WindowRun n = r;
        if (r.start < p) {
            n.run.offset += p - r.start;
            n.run.bytes -= p - r.start;
            n.start = p;
        }
        n.start -= p;
        kept.push_back(n);
    }
    runs_ = std::move(kept);
    // A pass that was never fed holds no window at all (a volume without a free unit). A window that lies in the
    // caller's block keeps its rest in the carver's own storage: the block is handed back after this.
    if (inPlace_) {
        const uint64_t rest = length_ - p;
        const uint8_t* from = window_ + p;
        if (ownBytes_ < rest) {
            std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[size_t(rest)]);
            if (!grown) {
                ended_ = failed_ = true;
                return false;
            }
            own_ = std::move(grown);
            ownBytes_ = rest;
        }
        if (rest > 0) std::memcpy(own_.get(), from, size_t(rest));
        window_ = own_.get();
        inPlace_ = false;
    } else if (length_ > p) {
        std::memmove(window_, window_ + p, size_t(length_ - p));
    }
    if (hinted_)
        noStart_.erase(noStart_.begin(), noStart_.begin() + ptrdiff_t(std::min<uint64_t>(p / bps, noStart_.size())));
    length_ -= p;
    base_ += p;
    position_ = 0;
    return true;
}

std::span<const uint8_t> TypeCarver::ViewAt(uint64_t q, uint64_t need, bool pad) {
    if (q < length_ && length_ - q >= need) return {window_ + q, size_t(length_ - q)};
    if (sideValid_ && q >= sideStart_ && q - sideStart_ < sideLength_ && sideLength_ - (q - sideStart_) >= need)
        return {sideBuffer_.data() + (q - sideStart_), size_t(sideLength_ - (q - sideStart_))};
    const uint64_t want = std::max(need, options_.sideBytes);
    try {
        if (sideBuffer_.size() < want) sideBuffer_.resize(want);
    } catch (const std::bad_alloc&) {
        return {};
    }
    size_t filled = 0;
    if (q < length_) {
        filled = size_t(length_ - q);
        std::memcpy(sideBuffer_.data(), window_ + q, filled);
    }
    if (runs_.empty()) return {};
    const CarveRun& last = runs_.back().run;
    const uint64_t skip = q > length_ ? q - length_ : 0;
    filled += side_.ReadAfter(last.unit + (last.offset + last.bytes) / stream_.UnitBytes(),
                              (last.offset + last.bytes) % stream_.UnitBytes(), skip,
                              std::span<uint8_t>(sideBuffer_.data() + filled, size_t(want) - filled));
    sideValid_ = false;
    if (filled == 0) return {};
    // At the range's end a walker still gets its minimum: zeros stand for what is not there, and no size is
    // ever taken past the range.
    if (filled < need && pad) {
        std::memset(sideBuffer_.data() + filled, 0, size_t(need) - filled);
        filled = size_t(need);
    }
    sideStart_ = q;
    sideLength_ = filled;
    sideValid_ = true;
    return {sideBuffer_.data(), filled};
}

bool TypeCarver::Record(const CarvedFile& file) {
    if (failed_) return false;
    if (!recorder_(file)) {
        ended_ = failed_ = true;
        return false;
    }
    return true;
}

void TypeCarver::Deliver(const CarvedFile& file, uint64_t p) {
    ResolvePending(base_ + p);
    if (!Record(file)) return;
    const uint64_t end = base_ + p + file.size;
    if (end > cover_.end) cover_ = {end, file.code};
}

void TypeCarver::Pend(const CarvedFile& file, uint64_t p, uint64_t lower, uint64_t upper,
                      const CandidateLimits& limits) {
    ResolvePending(base_ + p);
    PendingFile w;
    w.file = file;
    w.file.guessed = true;
    w.start = base_ + p;
    w.lower = lower;
    w.upper = std::max(lower, upper);
    w.limits = limits;
    // The device run that holds p: the window's runs from there on while each goes on where the last ended.
    const uint64_t unitBytes = stream_.UnitBytes();
    auto it =
        std::upper_bound(runs_.begin(), runs_.end(), p, [](uint64_t v, const WindowRun& r) { return v < r.start; }) - 1;
    uint64_t end = it->start + it->run.bytes;
    for (auto next = it + 1;
         next != runs_.end() && next->run.unit * unitBytes + next->run.offset ==
                                    (next - 1)->run.unit * unitBytes + (next - 1)->run.offset + (next - 1)->run.bytes;
         ++next, ++it)
        end = next->start + next->run.bytes;
    w.runEnd = base_ + end;
    w.runOpen = it + 1 == runs_.end();
    pending_ = w;
}

uint64_t TypeCarver::PendingLimit() const {
    uint64_t limit = pending_->start + pending_->upper;
    if (limit < pending_->start) limit = ALL_ONES;
    if (!pending_->runOpen) limit = std::min(limit, pending_->runEnd);
    return limit;
}

void TypeCarver::ResolvePending(uint64_t next) {
    if (!pending_) return;
    const uint64_t end = std::min(next, PendingLimit());
    PendingFile w = *pending_;
    pending_.reset();
    const uint64_t size = std::max(end > w.start ? end - w.start : 0, w.lower);
    const SizeDecision d = FinishCandidateSize(size, w.limits);
    if (d.action != SizeAction::COMPLETE) return;
    w.file.size = d.size;
    Record(w.file);
}

void TypeCarver::TryCandidate(uint64_t p, bool mayStart) {
    ++tried_;
    const uint32_t headerLength = options_.headerLength;
    const uint8_t* header = window_ + p;
    if (length_ - p < headerLength) {
        header_.assign(headerLength, 0);
        std::memcpy(header_.data(), window_ + p, size_t(length_ - p));
        header = header_.data();
    } else if (!mayStart && !CandidateMayStartFile({header, headerLength},
                                                   {header, size_t(std::min<uint64_t>(length_ - p, UINT32_MAX))})) {
        // Nothing can start here: the first identification would find no type, or none it could size.
        sideValid_ = false;
        return;
    }
    CarvedFile file;
    file.startSector = SectorAt(p, &file.startUnit);
    // Sizes never pass the range: the stream from here holds at most the sectors up to its end.
    const uint64_t rangeBytes = (stream_.endSector - file.startSector) * stream_.bytesPerSector;

    ReleaseTypeScanContext(ctx_);
    InitTypeScanContext(ctx_, header, headerLength);
    ctx_.state = SCAN_STATE_STARTED;
    ctx_.minimumBytes = headerLength;
    ctx_.startCluster = file.startUnit;
    ctx_.startPosition = base_ + p;
    ctx_.startToken = uint32_t(p);
    sideValid_ = false;

    const std::span<const uint8_t> headerSpan(header, headerLength);
    FileTypeCode code = FILE_TYPE_UNKNOWN;
    uint64_t rel = 0;
    for (uint32_t steps = 0; steps < options_.maxSteps; ++steps) {
        std::span<const uint8_t> view = ViewAt(p + rel, headerLength);
        if (view.empty()) return;  // a failed side read ends this candidate only
        const FileTypeCode codeBefore = code;
        uint64_t size = 0, result = 0;
        // A walker that needs more bytes at this position than the view holds says so; it is asked again with
        // them while the stream holds them.
        for (uint32_t tries = 0;; ++tries) {
            ctx_.data = view.data();
            ctx_.bytesAvailable = uint32_t(std::min<uint64_t>(view.size(), UINT32_MAX));
            ctx_.currentPosition = base_ + p + rel;
            ctx_.positionToken = uint32_t(p + rel);
            ctx_.wantBytes = 0;
            size = 0;
            code = codeBefore;
            result = DetectFileType(headerSpan, &size, &ctx_, &code);
            if (ctx_.wantBytes <= view.size() || tries >= 4) break;
            const std::span<const uint8_t> more =
                ViewAt(p + rel, std::min<uint64_t>(ctx_.wantBytes, WANT_BYTES_LIMIT), false);
            if (more.size() <= view.size()) break;
            view = more;
        }
        // The bytes the walker asked for are not in the stream: where the file ends is not known.
        const bool starved = ctx_.wantBytes > view.size();
        if (rel == 0 && result != ALL_ONES && IsCompoundFileHeader(headerSpan)) {
            // A compound file is measured by its FAT and named by its directory, read through side reads.
            auto read = [&](uint64_t offset, std::span<uint8_t> out) {
                const std::span<const uint8_t> piece = ViewAt(p + offset, out.size());
                if (piece.size() < out.size()) return false;
                std::memcpy(out.data(), piece.data(), out.size());
                return true;
            };
            if (SizeCompoundFile(MeasureCompoundFile(headerSpan, rangeBytes, read), &code, &size)) result = 0;
        }
        if (code == FILE_TYPE_UNKNOWN || !IsFileTypeChecked(code)) return;
        // A file's own structures that look like the start of a file of its kind (an MP3 frame, a ZIP entry at a
        // sector's start) would give its tail again; files of other kinds inside it are still found.
        if (rel == 0 && cover_.end > base_ + p && SameKind(code, cover_.code)) return;

        if (IsTiffParseState(ctx_.state)) {
            // The TIFF directories are side reads: the scan itself stays where it is.
            while (IsTiffPendingState(ctx_.state) && ctx_.tiff && SelectNextIfdNode(*ctx_.tiff)) {
                TiffSizeState& tiff = *ctx_.tiff;
                const uint64_t offset = tiff.pieceOffset;
                std::span<const uint8_t> piece;
                if (offset < rangeBytes) piece = ViewAt(p + offset, std::max<uint64_t>(TIFF_IFD_BYTES, headerLength));
                if (piece.empty()) {  // a piece the stream cannot supply; the others still count
                    tiff.current.reset();
                    continue;
                }
                tiff.bytes = piece;
                TiffSizeStep(&ctx_, header);
                if (ctx_.state == SCAN_STATE_REJECTED) return;
            }
            if (ctx_.walkerCode != 0 && ctx_.walkerCode != FILE_TYPE_UNKNOWN) code = ctx_.walkerCode;
            if (!IsFileTypeChecked(code)) return;
            const SizeDecision d = FinishCandidateSize(
                ctx_.sizeSoFar, SizeLimitsOfCategory(GetFileTypeCategory(code), options_.partitionBytes, rangeBytes));
            if (d.action == SizeAction::COMPLETE) {
                file.size = d.size;
                file.code = code;
                Deliver(file, p);
            }
            return;
        }

        const CandidateLimits limits =
            SizeLimitsOfCategory(GetFileTypeCategory(code), options_.partitionBytes, rangeBytes);
        const SizeDecision d = ApplySizeResult(result, size, code, ctx_.sizeSoFar, limits);
        if (d.action == SizeAction::STEP) {
            ctx_.sizeSoFar = d.size;
            rel += d.distance;
            continue;
        }
        file.code = code;
        if ((ctx_.lostStructure || starved || ctx_.guessedLength) && result != ALL_ONES && size != SIZE_REJECT) {
            // A walk that lost the file's structure has covered the least the file takes; a row's fixed guess is
            // the most. Either way the next file found, or the end of the run, ends it.
            const uint64_t most = std::min(limits.cap > 0 ? limits.cap - 1 : 0, limits.rangeBytes);
            const bool length = size != SIZE_UNKNOWN && !(IsSizeStep(size) && result != 0);
            uint64_t total = ctx_.sizeSoFar;
            if (length && !CheckedAdd(ctx_.sizeSoFar, size & SIZE_VALUE_MASK, &total)) return;
            if (ctx_.lostStructure || starved) {
                if (total > 0 && total <= most) Pend(file, p, total, most, limits);
            } else if (total > 0) {
                Pend(file, p, 0, std::min(total, most), limits);
            }
            return;
        }
        if (d.action == SizeAction::COMPLETE) {
            file.size = d.size;
            Deliver(file, p);
        }
        return;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Reading ahead

uint64_t CarveBlockBytes(uint64_t unitBytes) {
    // The carver's room before each block and the block fill a ring slot of 8 MiB, four huge pages: a block of a
    // full 8 MiB put a fifth one under the room's last bytes, and the system clears each page it hands out (2 MiB
    // more per slot: on the bench machine, a virtual one short of memory, first touching 30 MiB cost 100-250 ms).
    constexpr uint64_t target = BLOCK_TARGET_BYTES - HEADER_MAX_BYTES;
    if (unitBytes == 0) return target;
    if (unitBytes >= target) return std::min(unitBytes, BLOCK_MAX_BYTES);
    return target / unitBytes * unitBytes;
}

ChunkReader::ChunkReader(const FreeUnitStream& stream, const DeviceRecord& device, uint64_t blockBytes, uint32_t slots,
                         uint64_t front, uint32_t headerLength)
    : stream_(stream),
      device_(device),
      holes_(device),
      blockBytes_(blockBytes),
      front_(front),
      headerLength_(headerLength),
      ring_(std::max<uint32_t>(slots, 2)) {}

// True when the bytes at p, a whole number of 8-byte words, all equal pattern's (the same byte in each of its
// eight). One pass over the bytes, 64 at a time in four independent 16-byte compares where the machine has them
// (a plain loop of words was compiled into copies through the stack), a word at a time for the rest.
bool BytesAre(const uint8_t* p, uint64_t bytes, uint64_t pattern) {
    uint64_t i = 0;
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi64x(int64_t(pattern));
    for (; i + 64 <= bytes; i += 64) {
        const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), want);
        const __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)), want);
        const __m128i c = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32)), want);
        const __m128i d = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48)), want);
        const __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF) return false;
    }
#endif
    for (; i < bytes; i += 8) {
        uint64_t x = 0;
        std::memcpy(&x, p + i, sizeof x);
        if (x != pattern) return false;
    }
    return true;
}

void ChunkReader::Block::Free::operator()(uint8_t* p) const {
    std::free(p);
}

ChunkReader::~ChunkReader() {
    Stop();
}

bool ChunkReader::Start() {
    try {
        // Not cleared: a block's bytes are written up to its length (zeros for what cannot be read) before it is
        // handed out, and nothing looks past its length.
        for (Block& b : ring_) {
            // In huge pages where the system gives them (the ring is touched page by page at every block).
            const size_t size = size_t(front_ + blockBytes_ + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
            void* memory = std::aligned_alloc(HUGE_PAGE_BYTES, size);
            if (!memory) return false;
            ::madvise(memory, size, MADV_HUGEPAGE);
            b.storage.reset(static_cast<uint8_t*>(memory));
            b.bytes = b.storage.get() + front_;
            if (headerLength_ != 0) b.noStart.reserve(size_t(blockBytes_ / stream_.bytesPerSector));
            empty_.push_back(&b);
        }
        if (headerLength_ >= MIN_SCAN_BYTES) {
            std::vector<uint8_t> header(headerLength_);
            for (size_t value = 0; value < uniformAnswer_.size(); ++value) {
                // A value whose answer may hang on the bytes after the header is asked at each place instead.
                if (CandidateMayLookPastRepeatedByte(uint8_t(value))) continue;
                std::memset(header.data(), int(value), header.size());
                const ScanBytes bytes(header.data(), header.size());
                uniformAnswer_[value] =
                    CandidateMayStartFile(bytes, bytes) ? TypeCarver::CANDIDATE_MAY : TypeCarver::CANDIDATE_NONE;
            }
        }
        thread_ = std::thread([this] { Run(); });
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void ChunkReader::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

ChunkReader::Block* ChunkReader::Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !ready_.empty() || done_ || stop_; });
    if (ready_.empty()) return nullptr;
    Block* b = ready_.front();
    ready_.erase(ready_.begin());
    // Where it ends, as a side read after it names the place: the unit past its last run's end and the offset in it.
    const CarveRun& last = b->runs.back();
    const uint64_t end = last.offset + last.bytes;
    handedUnit_ = last.unit + end / stream_.UnitBytes();
    handedOffset_ = end % stream_.UnitBytes();
    return b;
}

size_t ChunkReader::CopyAhead(uint64_t unit, uint64_t offset, uint64_t skip, std::span<uint8_t> out) {
    const uint64_t unitBytes = stream_.UnitBytes();
    if (out.empty() || unitBytes == 0) return 0;
    unit += offset / unitBytes;
    offset %= unitBytes;
    if (unit != handedUnit_ || offset != handedOffset_) return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t want = skip + out.size();
    // The bytes read ahead, up to the first block with unreadable sectors (a side read of those fails as before).
    auto held = [this] {
        uint64_t n = 0;
        for (const Block* b : ready_) {
            if (b->unreadable) break;
            n += b->length;
        }
        return n;
    };
    // While the wanted bytes lie past them, the block being read (or about to be) is waited for; with every slot
    // full, at the stream's end or after a stop nothing more comes.
    cv_.wait(lock, [&] {
        return stop_ || done_ || (!filling_ && empty_.empty()) || held() >= want ||
               (!ready_.empty() && ready_.back()->unreadable);
    });
    // Ready blocks are not written again before Next hands them out and Release gives them back, both on this
    // thread: they are read here under the lock only so that ready_ holds still.
    size_t copied = 0;
    uint64_t at = 0;  // stream position of the block's first byte, counted from the end of the handed block
    for (const Block* b : ready_) {
        if (b->unreadable || copied == out.size()) break;
        const uint64_t from = skip + copied;
        if (from < at + b->length) {
            const uint64_t n = std::min<uint64_t>(at + b->length - from, out.size() - copied);
            std::memcpy(out.data() + copied, b->bytes + (from - at), size_t(n));
            copied += size_t(n);
        }
        at += b->length;
    }
    return copied;
}

void ChunkReader::Release(Block* block) {
    if (!block) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        empty_.push_back(block);
    }
    cv_.notify_all();
}

void ChunkReader::ReadRun(Block& block, const CarveRun& run) {
    uint8_t* out = block.bytes + block.length;
    const uint64_t at = stream_.SectorOf(run.unit) * stream_.bytesPerSector + run.offset;
    // The whole sectors of the run that lie in holes of an image file are zeros: they are not read.
    const uint64_t bps = stream_.bytesPerSector;
    for (uint64_t done = 0; done < run.bytes;) {
        const uint64_t left = run.bytes - done;
        uint64_t n = std::min(holes_.HoleEnd(at + done) - (at + done), left) / bps * bps;
        if (n > 0) {
            std::memset(out + done, 0, size_t(n));
        } else {
            // Up to the next hole, its part sector read with the data; the rest of the run past the device's end.
            const uint64_t data = holes_.DataEnd(at + done) - (at + done);
            n = data == 0 ? left : std::min((data + bps - 1) / bps * bps, left);
            ReadPart(block, out + done, n, at + done);
        }
        done += n;
    }
}

void ChunkReader::ReadPart(Block& block, uint8_t* out, uint64_t bytes, uint64_t at) {
    if (device_.Valid() && device_.handle->ReadExact(out, size_t(bytes), at)) return;
    // One unreadable sector costs that sector: the run is read again sector by sector, zeros where it fails.
    const uint64_t bps = stream_.bytesPerSector;
    for (uint64_t done = 0; done < bytes; done += bps) {
        const uint64_t n = std::min(bps, bytes - done);
        if (!device_.Valid() || !device_.handle->ReadExact(out + done, size_t(n), at + done)) {
            std::memset(out + done, 0, size_t(n));
            block.unreadable = true;
            // Runs are read in stream order, so the first one counted is the lowest sector.
            if (unreadable_++ == 0) firstUnreadable_ = (at + done) / bps;
        }
    }
}

void ChunkReader::Run() {
    uint64_t unit = stream_.NextFree(stream_.beginUnit);
    uint64_t offset = unit < stream_.endUnit ? stream_.FirstByteOf(unit) : 0;
    const uint64_t unitBytes = stream_.UnitBytes();
    while (true) {
        Block* block = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return !empty_.empty() || stop_; });
            if (stop_) return;
            block = empty_.back();
            empty_.pop_back();
            filling_ = true;
        }
        block->runs.clear();
        block->length = 0;
        block->unreadable = false;
        while (block->length < blockBytes_ && unit < stream_.endUnit) {
            // A run: from (unit, offset) over the free units that follow on the device, cut at the block's room.
            const uint64_t room = blockBytes_ - block->length;
            uint64_t length = std::min(stream_.EndByteOf(unit) - offset, room);
            uint64_t last = unit;
            while (length < room && offset + length == (last - unit + 1) * unitBytes && last + 1 < stream_.endUnit &&
                   stream_.Free(last + 1)) {
                ++last;
                length += std::min(stream_.EndByteOf(last), room - length);
            }
            const CarveRun run{unit, offset, length};
            ReadRun(*block, run);
            block->runs.push_back(run);
            block->length += length;
            // Where the next run starts.
            const uint64_t endInRun = offset + length;
            unit += endInRun / unitBytes;
            offset = endInRun % unitBytes;
            if (unit < stream_.endUnit && offset >= stream_.EndByteOf(unit)) {
                ++unit;
                offset = 0;
            }
            if (offset == 0 || !stream_.Free(unit)) {
                unit = stream_.NextFree(unit);
                offset = unit < stream_.endUnit ? stream_.FirstByteOf(unit) : 0;
            }
        }
        Mark(*block);
        std::lock_guard<std::mutex> lock(mutex_);
        filling_ = false;
        if (block->length == 0) {
            empty_.push_back(block);
            done_ = true;
            cv_.notify_all();
            return;
        }
        ready_.push_back(block);
        cv_.notify_all();
    }
}

void ChunkReader::Mark(Block& block) const {
    block.noStart.clear();
    const uint64_t bps = stream_.bytesPerSector;
    if (headerLength_ < MIN_SCAN_BYTES || bps < 16 || bps % 8 != 0 || block.length % bps != 0) return;
    const uint64_t count = block.length / bps;
    try {
        block.noStart.resize(size_t(count));
    } catch (const std::bad_alloc&) {
        block.noStart.clear();
        return;
    }
    // Backwards, so that each sector knows how many from it on are one same byte value.
    const uint64_t windowSectors = (uint64_t(headerLength_) + bps - 1) / bps;
    uint64_t run = 0;
    int runByte = -1;
    for (uint64_t i = count; i-- > 0;) {
        const uint64_t at = i * bps;
        const uint8_t* sector = block.bytes + at;
        const uint64_t pattern = uint64_t(sector[0]) * 0x0101010101010101u;
        const int repeated = BytesAre(sector, bps, pattern) ? int(sector[0]) : -1;
        run = repeated < 0 ? 0 : repeated == runByte ? run + 1 : 1;
        runByte = repeated;
        if (block.length - at < headerLength_) {
            block.noStart[size_t(i)] = 0;
            continue;
        }
        const uint8_t uniform = runByte >= 0 ? uniformAnswer_[size_t(runByte)] : 0;
        if (run >= windowSectors && uniform != 0) {
            block.noStart[size_t(i)] = uniform;
            continue;
        }
        // As TypeCarver::TryCandidate asks: the header, and the rest of the window (the block) after it.
        block.noStart[size_t(i)] =
            CandidateMayStartFile(ScanBytes(sector, headerLength_), ScanBytes(sector, size_t(block.length - at)))
                ? TypeCarver::CANDIDATE_MAY
                : TypeCarver::CANDIDATE_NONE;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The pass over a slot's volume

std::string CarvedFileName(uint64_t startSector, FileTypeCode code) {
    return std::to_string(startSector) + "." + FileTypeCodeText(code);
}

namespace {

// The group key of a code's first three bytes: 'a'..'z' 1..26, '0'..'9' 27..36, 0 for none, 37 for any other.
uint32_t GroupKey(FileTypeCode code) {
    auto digit = [](uint8_t c) -> uint32_t {
        if (c >= 'a' && c <= 'z') return uint32_t(c - 'a' + 1);
        if (c >= '0' && c <= '9') return uint32_t(c - '0' + 27);
        return c == 0 ? 0 : 37;
    };
    const uint32_t a = digit(uint8_t(code)), b = digit(uint8_t(code >> 8)), c = digit(uint8_t(code >> 16));
    return (c * 38 + b) * 38 + a;
}

// The side reader of the by-type pass: what the reader has read ahead comes from its ring, the rest from the
// device.
class AheadSideReader : public CarveSideReader {
  public:
    AheadSideReader(ChunkReader& ahead, CarveSideReader& device) : ahead_(ahead), device_(device) {}
    size_t ReadAfter(uint64_t unit, uint64_t offset, uint64_t skip, std::span<uint8_t> out) override {
        const size_t copied = ahead_.CopyAhead(unit, offset, skip, out);
        if (copied == out.size()) return copied;
        return copied + device_.ReadAfter(unit, offset, skip + copied, out.subspan(copied));
    }

  private:
    ChunkReader& ahead_;
    CarveSideReader& device_;
};

// Reads count bytes at a sector; false on any failure.
bool ReadAt(const DeviceRecord& device, uint64_t sector, uint32_t bps, uint64_t count, void* out) {
    uint64_t at = 0;
    return device.Valid() && CheckedMul(sector, bps, &at) && device.handle->ReadExact(out, size_t(count), at);
}

// How far a volume's setup got: its units are known only when its geometry is, its free units only with its map.
enum class SetUp { NO_GEOMETRY, MAP_LOST, OK };

// The layout of an NTFS volume, and its allocation map: the value of the bitmap file ($Bitmap, MFT record 6).
SetUp SetUpNtfs(ScanContext& ctx, int slot, const PartitionEntry& part, const uint8_t* boot, const DeviceRecord& dev,
                FreeUnitStream* s, std::shared_ptr<AllocTable>* table) {
    const uint32_t bps = ReadLe(boot, BPB_BYTES_PER_SECTOR);
    const uint64_t spc = DecodeNtfsSectorsPerCluster(boot[BPB_SECTORS_PER_CLUSTER]);
    if (bps == 0 || spc == 0) return SetUp::NO_GEOMETRY;
    s->layout = UnitLayout::NTFS_BITMAP;
    s->bytesPerSector = bps;
    s->sectorsPerUnit = spc;
    s->firstNumber = 0;
    s->dataStart = NtfsClusterToLba(ctx, slot, 0);
    s->endUnit = part.sectorCount / spc;
    if (s->dataStart == INVALID_LBA) return SetUp::NO_GEOMETRY;

    const uint64_t recordBytes = DecodeNtfsRecordSize(boot[NTFS_RECORD_SIZE], uint64_t(bps) * spc);
    if (recordBytes < 1024 || recordBytes > 65536) return SetUp::MAP_LOST;
    uint64_t mftSector = 0, offset = 0;
    if (!CheckedMul(ReadLe(boot, NTFS_MFT_CLUSTER), spc, &mftSector) ||
        !CheckedAdd(mftSector, part.firstSector, &mftSector))
        return SetUp::MAP_LOST;
    std::vector<uint8_t> record(static_cast<size_t>(recordBytes));
    if (!CheckedMul(mftSector, bps, &offset) || !CheckedAdd(offset, 6 * recordBytes, &offset) ||
        !dev.handle->ReadExact(record.data(), record.size(), offset))
        return SetUp::MAP_LOST;
    std::vector<uint8_t> value;
    if (FindAttribute(&value, record, ctx, slot, 0x10, recordBytes, false, false) < 40) return SetUp::MAP_LOST;
    const uint64_t nameBytes = FindAttribute(&value, record, ctx, slot, 0x30, recordBytes, false, false);
    if (nameBytes < 0x42 || nameBytes > 0x400) return SetUp::MAP_LOST;
    value.clear();
    const uint64_t mapBytes = FindAttribute(&value, record, ctx, slot, 0x80, recordBytes, true, false);
    if (mapBytes == 0 || value.size() < mapBytes) return SetUp::MAP_LOST;
    auto t = std::make_shared<AllocTable>();
    t->bitmap = std::move(value);
    t->bitmap.resize(size_t(mapBytes));
    s->endUnit = std::min<uint64_t>(mapBytes * 8, s->endUnit);
    *table = std::move(t);
    return SetUp::OK;
}

// The layout of a FAT32 or exFAT volume, and its FAT, bounded by the clusters the partition can hold.
SetUp SetUpFat(ScanContext& ctx, int slot, const PartitionEntry& part, const uint8_t* boot, const DeviceRecord& dev,
               bool exfat, FreeUnitStream* s, std::shared_ptr<AllocTable>* table) {
    uint32_t bps = 0;
    uint64_t spc = 0, fatSector = 0, fatBytes = 0, units = 0;
    if (exfat) {
        bps = ExfatBytesPerSector(boot);
        spc = ExfatSectorsPerCluster(boot);
        if (bps == 0 || spc == 0) return SetUp::NO_GEOMETRY;
        fatSector = part.firstSector + ReadLe(boot, EXFAT_FAT_OFFSET);
        fatBytes = uint64_t(ReadLe(boot, EXFAT_FAT_LENGTH)) * bps;
        s->clusterCount = ReadLe(boot, EXFAT_CLUSTER_COUNT);
        units = s->clusterCount + 2;
        s->dataStart = ExfatClusterToLba(ctx, slot, 2);
    } else {
        bps = ReadLe(boot, BPB_BYTES_PER_SECTOR);
        spc = boot[BPB_SECTORS_PER_CLUSTER];
        if (bps == 0 || spc == 0) return SetUp::NO_GEOMETRY;
        fatSector = part.firstSector + ReadLe(boot, BPB_RESERVED_SECTORS);
        fatBytes = uint64_t(ReadLe(boot, FAT32_FAT_SIZE)) * bps;
        units = fatBytes / 4;
        s->dataStart = Fat32ClusterToLba(ctx, slot, 2);
    }
    if (s->dataStart == INVALID_LBA || s->dataStart < part.firstSector) return SetUp::NO_GEOMETRY;
    // A table is never larger than the clusters the partition holds past the data start.
    const uint64_t partEnd = part.firstSector + part.sectorCount;
    const uint64_t possible = s->dataStart < partEnd ? (partEnd - s->dataStart) / spc + 2 : 2;
    units = std::min({units, possible, fatBytes / 4});
    if (units <= 2) return SetUp::NO_GEOMETRY;
    s->layout = exfat ? UnitLayout::EXFAT : UnitLayout::FAT32;
    s->bytesPerSector = bps;
    s->sectorsPerUnit = spc;
    s->firstNumber = 2;
    s->endUnit = units;

    auto t = std::shared_ptr<AllocTable>(new (std::nothrow) AllocTable);
    if (!t) return SetUp::MAP_LOST;
    try {
        t->fat.resize(size_t(units));
    } catch (const std::bad_alloc&) {
        return SetUp::MAP_LOST;
    }
    const uint64_t readBytes = (units * 4 + bps - 1) / bps * bps;
    std::vector<uint8_t> raw;
    try {
        raw.resize(size_t(readBytes));
    } catch (const std::bad_alloc&) {
        return SetUp::MAP_LOST;
    }
    if (!ReadAt(dev, fatSector, bps, readBytes, raw.data())) return SetUp::MAP_LOST;
    if (!exfat && Le32(raw.data()) < 0x00FFFFF8) {
        // The first copy looks damaged: the second one.
        if (!ReadAt(dev, fatSector + ReadLe(boot, FAT32_FAT_SIZE), bps, readBytes, raw.data()) ||
            Le32(raw.data()) < 0x00FFFFF8)
            return SetUp::MAP_LOST;
    }
    std::memcpy(t->fat.data(), raw.data(), size_t(units * 4));
    *table = std::move(t);
    return SetUp::OK;
}

// FAT12 and FAT16: cluster 2 follows the fixed root folder; the first FAT copy whose head holds a media entry, its
// entries widened to FAT32's, is the map.
SetUp SetUpFat1216(ScanContext& ctx, int slot, const PartitionEntry& part, const DeviceRecord& dev, FreeUnitStream* s,
                   std::shared_ptr<AllocTable>* table) {
    FatLayout layout;
    if (!SlotFatLayout(ctx, slot, &layout) || layout.bytesPerSector != dev.BytesPerSector()) return SetUp::NO_GEOMETRY;
    s->dataStart = part.firstSector + layout.dataStart;
    const uint64_t partEnd = part.firstSector + part.sectorCount;
    const uint64_t possible = s->dataStart < partEnd ? (partEnd - s->dataStart) / layout.sectorsPerCluster + 2 : 2;
    const uint64_t units = std::min(possible, layout.clusterCount + 2);
    if (units <= 2) return SetUp::NO_GEOMETRY;
    s->layout = UnitLayout::FAT32;
    s->bytesPerSector = layout.bytesPerSector;
    s->sectorsPerUnit = layout.sectorsPerCluster;
    s->firstNumber = 2;
    s->endUnit = units;
    for (uint64_t copy = 0; copy < layout.fatCount; ++copy) {
        std::shared_ptr<AllocTable> t =
            LoadFat1216Copy(dev, part.firstSector + layout.reservedSectors + copy * layout.fatSectors, layout);
        if (!t || t->fat.size() < 2 || t->fat[0] < FAT32_RESERVED_FIRST) continue;
        *table = std::move(t);
        return SetUp::OK;
    }
    return SetUp::MAP_LOST;
}

}  // namespace

bool SetUpFreeUnitStream(ScanContext& ctx, int slot, FreeUnitStream* out, std::shared_ptr<AllocTable>* tableOut,
                         bool* mapLost) {
    if (mapLost) *mapLost = false;
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.device || !v.device->Valid() || !v.partition) return false;
    // The units and the table of a volume whose boot sector claims more than its device holds stop at the
    // device's end: past it there is nothing to read, only a claim to search through.
    PartitionEntry part = *v.partition;
    part.sectorCount = v.SectorsOnDevice();
    const DeviceRecord device = *v.device;
    FreeUnitStream stream;
    std::shared_ptr<AllocTable> table;
    const uint8_t fs = part.fsType;
    if (fs == FS_WHOLE_DISK || fs == FS_RAW) {
        stream.layout = UnitLayout::SEQUENTIAL;
        stream.bytesPerSector = fs == FS_WHOLE_DISK && ctx.g_currentDrive ? ctx.g_currentDrive->device.BytesPerSector()
                                                                          : device.BytesPerSector();
        stream.sectorsPerUnit = 1;
        stream.dataStart = part.firstSector;
        stream.firstNumber = 0;
        stream.endUnit = part.sectorCount;
    } else {
        if (!v.boot) return false;
        SetUp got = SetUp::NO_GEOMETRY;
        if (fs == FS_NTFS)
            got = SetUpNtfs(ctx, slot, part, v.boot, device, &stream, &table);
        else if (IsFat32Type(fs) || fs == FS_EXFAT)
            got = SetUpFat(ctx, slot, part, v.boot, device, fs == FS_EXFAT, &stream, &table);
        else if (IsFat16Type(fs))
            got = SetUpFat1216(ctx, slot, part, device, &stream, &table);
        if (got == SetUp::NO_GEOMETRY || (got == SetUp::MAP_LOST && !mapLost)) return false;
        if (got == SetUp::MAP_LOST) {
            table.reset();
            *mapLost = true;
        }
        stream.table = table.get();
        if (fs == FS_EXFAT && table) {
            stream.inUse = InUseMapOfSlot(ctx, slot);
            if (stream.inUse && !stream.inUse->Known()) stream.inUse.reset();
        }
    }
    if (stream.bytesPerSector == 0 || stream.sectorsPerUnit == 0) return false;
    *out = stream;
    *tableOut = std::move(table);
    return true;
}

std::string UnreadableSectorsText(uint64_t count, uint64_t first) {
    return std::to_string(count) + " unreadable sectors were skipped (the first at sector " + std::to_string(first) +
           ")";
}

std::string LostAllocationMapText(uint8_t fsType) {
    const char* map = fsType == FS_NTFS ? "its $Bitmap" : fsType == FS_EXFAT ? "its FAT" : "both copies of its FAT";
    return std::string("the volume's allocation map (") + map +
           ") could not be read, so every cluster was searched, in use or free";
}

std::string CarveReport::IncompleteReason() const {
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    if (notRun) add("the search by file type could not run to its end");
    if (mapLost) add(LostAllocationMapText(fsType));
    if (unreadableSectors > 0) add(UnreadableSectorsText(unreadableSectors, firstUnreadable));
    return text.empty() ? text : "Incomplete: " + text + ".";
}

TypeGroupFolders::TypeGroupFolders(ResultsStore& tree, ScanContext& ctx, int slot, uint32_t parentNode,
                                   uint64_t partitionBytes)
    : tree_(tree), ctx_(ctx), slot_(slot), parentNode_(parentNode), partitionBytes_(partitionBytes) {}

bool TypeGroupFolders::Add(const CarvedFile& found) {
    const uint32_t key = GroupKey(found.code);
    auto it = groups_.find(key);
    if (it == groups_.end()) {
        std::string prefix;
        GetFileTypeGroup(found.code, &prefix);
        FileRecord folder;
        folder.kind = KIND_FOLDER;
        folder.state = STATE_LIVE;
        folder.deviceIndex = uint8_t(slot_ + 1);
        folder.name = prefix + FileTypeCodeText(found.code);
        const InsertedItem item = InsertResultRecord(tree_, ctx_, parentNode_, folder, true);
        if (!item) {
            broken_ = true;
            return false;
        }
        it = groups_.emplace(key, item.node).first;
    }
    FileRecord file;
    file.kind = KIND_FILE;
    file.state = STATE_FOUND_BY_TYPE;
    file.attributes = found.guessed ? FOUND_SIZE_GUESSED : 0;
    file.deviceIndex = uint8_t(slot_ + 1);
    file.start = found.startSector;
    file.size = found.size > partitionBytes_ ? 0 : found.size;
    file.name = CarvedFileName(found.startSector, found.code);
    InsertResultRecord(tree_, ctx_, it->second, file, true);
    return true;
}

uint64_t CarveVolumeByType(ResultsStore& tree, ScanContext& ctx, int slot, uint64_t first, uint64_t end,
                           uint32_t parentNode, CarveReport* reportOut) {
    uint64_t partitionBytes = 0;
    std::optional<TypeGroupFolders> folders;
    const auto record = [&](const CarvedFile& found) {
        if (!folders) folders.emplace(tree, ctx, slot, parentNode, partitionBytes);
        return folders->Add(found);
    };
    return CarveFreeSpace(ctx, slot, first, end, record, {}, reportOut, &partitionBytes);
}

uint64_t CarveFreeSpace(ScanContext& ctx, int slot, uint64_t first, uint64_t end,
                        const std::function<bool(const CarvedFile&)>& record, const CarveBlockTap& tap,
                        CarveReport* reportOut, uint64_t* partitionBytesOut) {
    CarveReport localReport;
    CarveReport& report = reportOut ? *reportOut : localReport;
    report = CarveReport{};
    report.notRun = true;  // until the pass has run
    if (slot < 0 || slot >= int(SLOT_COUNT) || ctx.g_deviceIndex != slot + 1) return ALL_ONES;
    if (ctx.g_scanMode != SCAN_MODE_RAW_RANGE && ctx.g_scanMode != SCAN_MODE_DRIVE) return ALL_ONES;
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.device || !v.device->Valid() || !v.partition) return ALL_ONES;
    // The range ends where the device does, whatever the volume claims.
    PartitionEntry part = *v.partition;
    part.sectorCount = v.SectorsOnDevice();
    const DeviceRecord device = *v.device;
    ctx.g_allocTable.reset();

    FreeUnitStream stream;
    std::shared_ptr<AllocTable> table;
    if (!SetUpFreeUnitStream(ctx, slot, &stream, &table, &report.mapLost)) return ALL_ONES;
    report.fsType = part.fsType;

    // The range, in absolute sectors; end is the last one examined.
    const uint64_t partEnd = part.firstSector + part.sectorCount;
    uint64_t start = std::max(stream.dataStart, part.firstSector + first);
    uint64_t last = std::max(part.firstSector + end, start);
    if (last >= partEnd) last = partEnd ? partEnd - 1 : 0;
    if (start > last) start = last;
    // A range that ends before the data area holds nothing to carve.
    const bool nothing = last < stream.dataStart;
    if (nothing) start = last = stream.dataStart;
    stream.beginSector = start;
    stream.endSector = last + 1;
    stream.beginUnit = (start - stream.dataStart) / stream.sectorsPerUnit + stream.firstNumber;
    const uint64_t lastUnit = (last - stream.dataStart) / stream.sectorsPerUnit + stream.firstNumber;
    stream.endUnit = nothing ? stream.beginUnit : std::min(stream.endUnit, lastUnit + 1);
    ctx.g_allocTable = table;
    ctx.g_unitCount = last - start;
    ctx.g_unitsLeft = last - start;

    uint64_t partitionBytes = 0;
    if (!CheckedMul(part.sectorCount, uint64_t(stream.bytesPerSector), &partitionBytes)) partitionBytes = ALL_ONES;
    if (partitionBytesOut) *partitionBytesOut = partitionBytes;

    CarveOptions options;
    options.headerLength = uint32_t(std::clamp<uint64_t>(stream.UnitBytes(), MIN_SCAN_BYTES, HEADER_MAX_BYTES));
    options.partitionBytes = partitionBytes;

    auto recorder = [&record](const CarvedFile& found) { return record(found); };
    auto keepGoing = [&ctx] { return ctx.g_scanState == WORKER_RUNNING && ctx.KeepScanning(); };
    auto progress = [&ctx, last](uint64_t sector) {
        const uint64_t left = sector < last ? last - sector : 0;
        if (left < ctx.g_unitCount) ctx.g_unitsLeft = left;
    };

    // Each block keeps room for the carver's carry before it, so that it is scanned where it was read.
    ChunkReader reader(stream, device, CarveBlockBytes(stream.UnitBytes()), 3, HEADER_MAX_BYTES, options.headerLength);
    StreamSideReader deviceSide(stream, device);
    AheadSideReader side(reader, deviceSide);
    TypeCarver carver(stream, side, options, recorder, keepGoing, progress);
    if (!reader.Start()) return ALL_ONES;
    bool running = true;
    while (running) {
        ChunkReader::Block* block = reader.Next();
        if (!block) break;
        if (tap) tap(std::span<const uint8_t>(block->bytes, size_t(block->length)), block->runs, stream.UnitBytes());
        running =
            carver.FeedInPlace(block->storage.get(), HEADER_MAX_BYTES, block->length, block->runs, block->noStart);
        reader.Release(block);
    }
    reader.Stop();
    report.unreadableSectors = reader.UnreadableSectors();
    report.firstUnreadable = reader.FirstUnreadable();
    if (running) carver.Finish();
    if (carver.Failed()) return ALL_ONES;
    report.notRun = false;
    if (ctx.g_scanState == WORKER_RUNNING) ctx.g_unitsLeft = 0;
    return 0;
}
