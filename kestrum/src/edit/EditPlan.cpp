#include "EditPlan.h"

#include "common/Utf8Text.h"

#include <kestrum/ArchiveReader.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace kestrum::detail::edit {

namespace {

using Change = ArchiveEditor::Change;

bool isAtOrBelow(const std::string &key, const std::string &prefix)
{
    return key == prefix || (key.size() > prefix.size() && key.starts_with(prefix) && key[prefix.size()] == '/');
}

ArchiveError missing(const std::string &path) { return ArchiveError::writeFailed("压缩包里没有「" + path + "」"); }
ArchiveError taken(const std::string &path) { return ArchiveError::writeFailed("压缩包里已经有「" + path + "」"); }

// A name that goes into the archive must extract inside the destination, as extraction checks it.
std::string checkedNewName(const std::string &path)
{
    ArchiveReader::safeDestination(path, "/");
    const std::string key = memberKey(path);
    if (key.empty())
        throw ArchiveError::unsafeEntry(path);
    return key;
}

// "report.txt" → "report (2).txt"; a folder or a name without an extension gets " (2)" at the end.
std::string numberedName(const std::string &name, bool isDirectory, int n)
{
    const std::size_t slash = name.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = name.rfind('.');
    const bool hasExtension = !isDirectory && dot != std::string::npos && dot > base;
    const std::string suffix = " (" + std::to_string(n) + ")";
    return hasExtension ? name.substr(0, dot) + suffix + name.substr(dot) : name + suffix;
}

class Model {
public:
    explicit Model(const std::vector<OriginalMember> &members)
    {
        slots_.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            Slot s;
            s.key = memberKey(members[i].name);
            s.isDirectory = members[i].isDirectory || members[i].name.ends_with('/');
            s.original = i;
            slots_.push_back(std::move(s));
        }
    }

    // A folder exists also when only members below it are stored.
    bool exists(const std::string &key) const
    {
        return std::any_of(slots_.begin(), slots_.end(), [&](const Slot &s) { return isAtOrBelow(s.key, key); });
    }

    std::int64_t remove(const std::string &key)
    {
        std::int64_t originals = 0;
        std::erase_if(slots_, [&](const Slot &s) {
            const bool gone = isAtOrBelow(s.key, key);
            originals += gone && s.original ? 1 : 0;
            return gone;
        });
        return originals;
    }

    std::int64_t rename(const std::string &from, const std::string &to)
    {
        std::int64_t renamed = 0;
        for (Slot &s : slots_) {
            if (!isAtOrBelow(s.key, from))
                continue;
            s.key = to + s.key.substr(from.size());
            if (s.original) {
                s.newName = s.key;
                ++renamed;
            } else {
                s.item.archivePath = s.key;
            }
        }
        return renamed;
    }

    void add(Slot slot) { slots_.push_back(std::move(slot)); }

    EditPlan finish(ArchiveEditor::Summary summary) &&
    {
        EditPlan plan;
        for (Slot &s : slots_)
            (s.original ? plan.kept : plan.added).push_back(std::move(s));
        summary.added = static_cast<std::int64_t>(plan.added.size());
        summary.renamed = static_cast<std::int64_t>(
            std::count_if(plan.kept.begin(), plan.kept.end(), [](const Slot &s) { return s.newName.has_value(); }));
        plan.summary = summary;
        return plan;
    }

private:
    std::vector<Slot> slots_;
};

void addSources(Model &model, const Change &change, ArchiveEditor::Collision onCollision, ArchiveEditor::Summary &summary)
{
    std::string folder;
    if (!change.path.empty() && memberKey(change.path) != "")
        folder = checkedNewName(change.path) + "/";
    const std::vector<ArchiveWriter::PlannedItem> items = ArchiveWriter::plan(change.sources);
    // Collisions are decided per source: its top item and everything planned below it share the answer.
    std::string top;
    std::string renamedTop;
    bool skipping = false;
    for (const ArchiveWriter::PlannedItem &item : items) {
        const bool isTop = item.archivePath.find('/') == std::string::npos;
        if (isTop) {
            top = item.archivePath;
            renamedTop = top;
            skipping = false;
            const std::string key = checkedNewName(folder + top);
            if (model.exists(key)) {
                switch (onCollision) {
                case ArchiveEditor::Collision::replace: summary.removed += model.remove(key); break;
                case ArchiveEditor::Collision::skip:
                    skipping = true;
                    ++summary.skipped;
                    break;
                case ArchiveEditor::Collision::keepBoth:
                    for (int n = 2;; ++n) {
                        renamedTop = numberedName(top, item.isDirectory, n);
                        if (!model.exists(memberKey(folder + renamedTop)))
                            break;
                    }
                    break;
                }
            }
        }
        if (skipping)
            continue;
        Slot s;
        s.item = item;
        s.item.archivePath = folder + renamedTop + item.archivePath.substr(top.size());
        s.key = checkedNewName(s.item.archivePath);
        s.isDirectory = item.isDirectory;
        model.add(std::move(s));
    }
}

} // namespace

std::string memberKey(const std::string &path)
{
    std::string joined;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string_view piece(path.data() + start, end - start);
        if (!piece.empty() && piece != ".") {
            if (!joined.empty())
                joined += '/';
            joined += piece;
        }
        start = end + 1;
    }
    // A legacy-encoded name is compared as stored: ICU would replace its bytes.
    if (!isWellFormedUtf8(joined))
        return joined;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return joined;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(joined);
    if (nfc->isNormalized(text, status) && U_SUCCESS(status))
        return joined;
    status = U_ZERO_ERROR;
    const icu::UnicodeString normalized = nfc->normalize(text, status);
    if (U_FAILURE(status))
        return joined;
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

EditPlan planChanges(const std::vector<OriginalMember> &members, const std::vector<Change> &changes,
                     ArchiveEditor::Collision onCollision)
{
    Model model(members);
    ArchiveEditor::Summary summary;
    for (const Change &change : changes) {
        switch (change.kind) {
        case Change::Kind::add: addSources(model, change, onCollision, summary); break;
        case Change::Kind::remove: {
            const std::string key = memberKey(change.path);
            if (key.empty() || !model.exists(key))
                throw missing(change.path);
            summary.removed += model.remove(key);
            break;
        }
        case Change::Kind::rename: {
            const std::string from = memberKey(change.path);
            if (from.empty() || !model.exists(from))
                throw missing(change.path);
            const std::string to = checkedNewName(change.newPath);
            if (isAtOrBelow(to, from) && to != from)
                throw ArchiveError::writeFailed("不能把「" + change.path + "」移到它自己里面");
            if (model.exists(to))
                throw taken(change.newPath);
            model.rename(from, to);
            break;
        }
        case Change::Kind::makeFolder: {
            const std::string key = checkedNewName(change.path);
            if (model.exists(key))
                throw taken(change.path);
            Slot s;
            s.key = key;
            s.isDirectory = true;
            s.item.archivePath = key;
            s.item.isDirectory = true;
            model.add(std::move(s));
            break;
        }
        }
    }
    return std::move(model).finish(summary);
}

} // namespace kestrum::detail::edit
