#include <kestrum/ArchiveError.h>

#include <algorithm>

namespace kestrum {

namespace {
std::string describe(ArchiveError::Kind kind, const std::string &detail)
{
    using K = ArchiveError::Kind;
    switch (kind) {
    case K::cannotOpen: return "打不开这个文件：" + detail;
    case K::readFailed: return "读取失败：" + detail;
    case K::writeFailed: return "写入失败：" + detail;
    case K::unsafeEntry: return "压缩包里有指向外部的路径，已拒绝：" + detail;
    case K::unsupportedFormat: return "认不出这个压缩格式";
    case K::needsPassword: return "这个压缩包有密码";
    case K::wrongPassword: return "密码不对";
    case K::cancelled: return "已取消";
    case K::missingVolume: return "分卷不全，缺少：" + detail;
    case K::overlappingMembers: return "压缩包里的成员互相重叠（可能是压缩炸弹），已拒绝";
    case K::linkTargetNotSelected: return "硬链接指向的文件没有一起选中，请把它也选上：" + detail;
    case K::sourceChanged: return "「" + detail + "」在压缩时被改动了";
    case K::readOnlyFormat:
        return detail.empty() ? "这种格式只能读，不能修改" : "分卷压缩包不能修改，请先合并成一个文件：" + detail;
    }
    return {};
}
} // namespace

ArchiveError::ArchiveError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), description_(describe(kind_, detail_))
{
}

ArchiveError ArchiveError::damagedMember(std::string member, const std::string &cause)
{
    ArchiveError error(Kind::readFailed, member + "：" + cause);
    error.member_ = std::move(member);
    return error;
}

ArchiveError ArchiveError::fromParts(Kind kind, std::string detail, std::string member)
{
    ArchiveError error(kind, std::move(detail));
    error.member_ = std::move(member);
    return error;
}

ArchiveError ArchiveErrorClassifier::classify(std::string_view message)
{
    std::string lower(message);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    const auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
    if (has("passphrase") || has("password"))
        return ArchiveError::needsPassword();
    if (has("unrecognized archive format") || has("can't parse"))
        return ArchiveError::unsupportedFormat();
    return ArchiveError::readFailed(std::string(message));
}

} // namespace kestrum
