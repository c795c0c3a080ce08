#include "app/SavedFile.h"

#include <QMimeType>
#include <QStringList>

#include "http/BodyStore.h"
#include "platform/FileStream.h"
#include "platform/SafeFiles.h"

namespace {

std::vector<std::string> SplitNames(const std::string& path)
{
    std::vector<std::string> names;
    std::string name;
    for (char c : path) {
        if (std::string(PathSeparators).find(c) != std::string::npos) {
            names.push_back(std::move(name));
            name.clear();
        } else {
            name += c;
        }
    }
    names.push_back(std::move(name));
    return names;
}

TSavedFileLook Refused(const std::string& reason)
{
    TSavedFileLook look;
    look.Reason = reason;
    return look;
}

} // namespace

TSavedFileLook LookSavedFile(const std::string& folder, const std::string& finalPath)
{
    std::string rest;
    if (folder.empty()) {
        if (PathRootLength(finalPath) != 0)
            return Refused("it is not in the output folder");
        rest = finalPath;
    } else {
        const std::string prefix = folder.back() == PathDelim ? folder : folder + PathDelim;
        if (finalPath.compare(0, prefix.size(), prefix) != 0)
            return Refused("it is not in the output folder");
        rest = finalPath.substr(prefix.size());
    }
    const std::vector<std::string> names = SplitNames(rest);
    for (const std::string& name : names)
        if (name.empty() || name == "." || name == "..")
            return Refused("its name leaves the output folder");
    if (names.front() == PartFolderName)
        return Refused("it is not a download");
    try {
        TDirectory dir = TDirectory::OpenFolder(folder, false);
        for (size_t i = 0; i + 1 < names.size(); ++i)
            dir = dir.OpenChild(names[i], false);
        const TEntryInfo entry = dir.Look(names.back());
        if (!entry.Exists)
            return Refused("it is no longer there");
        if (entry.IsLink)
            return Refused("a link has taken its place");
        if (!entry.IsRegular)
            return Refused("something other than a file has taken its place");
        TSavedFileLook look;
        look.Found = true;
        look.Size = entry.Size;
        return look;
    } catch (const EFileError& e) {
        return Refused(e.what());
    }
}

bool DesktopMayOpen(const QMimeType& type)
{
    static const QStringList runnable = {
        QStringLiteral("application/x-executable"),
        QStringLiteral("application/x-pie-executable"),
        QStringLiteral("application/x-sharedlib"),
        QStringLiteral("application/x-object"),
        QStringLiteral("application/x-shellscript"),
        QStringLiteral("application/x-desktop"),
        QStringLiteral("application/x-ms-dos-executable"),
        QStringLiteral("application/x-msdownload"),
        QStringLiteral("application/vnd.microsoft.portable-executable"),
        QStringLiteral("application/x-msi"),
        QStringLiteral("application/x-ms-shortcut"),
        QStringLiteral("application/x-bat"),
        QStringLiteral("application/x-java-archive"),
        QStringLiteral("application/x-java-jnlp-file"),
        QStringLiteral("application/vnd.appimage"),
        QStringLiteral("application/x-iso9660-appimage"),
        QStringLiteral("application/vnd.flatpak"),
        QStringLiteral("application/vnd.flatpak.ref"),
        QStringLiteral("application/x-deb"),
        QStringLiteral("application/vnd.debian.binary-package"),
        QStringLiteral("application/x-rpm"),
        QStringLiteral("application/x-perl"),
        QStringLiteral("text/x-python"),
        QStringLiteral("text/x-python3"),
        QStringLiteral("application/x-ruby"),
        QStringLiteral("application/x-php"),
        QStringLiteral("application/javascript"),
        QStringLiteral("application/x-powershell"),
    };
    for (const QString& name : runnable)
        if (type.inherits(name))
            return false;
    return true;
}
