/*
 * Keeps one icon per file extension in a process-wide list. GetFileIconIndex fills the list on a
 * miss and returns the index, FileIconAt reads the icon back, and FileIconForName joins the two
 * through the extension key. SetFileIconProvider swaps the icon source and empties the cache, so
 * indices given out earlier fall back to the generic icon.
 */
#include "app/file_icon_cache.h"

#include <QApplication>
#include <QMimeDatabase>
#include <QStyle>
#include <unordered_map>
#include <vector>

namespace {

struct IconCache {
    std::unordered_map<std::string, int> indexOf;  // extension -> index into icons
    std::vector<QIcon> icons;
    std::function<QIcon(const QString&)> provider;
};

IconCache* g_iconCache = nullptr;  // made once, never freed: entries are never invalidated

QIcon GenericFileIcon() {
    return QApplication::style()->standardIcon(QStyle::SP_FileIcon);
}

// The MIME database names the type by the name's extension, without touching a file.
QIcon MimeIcon(const QString& name) {
    static QMimeDatabase db;
    const QMimeType type =
        db.mimeTypeForFile(name == QLatin1String("*.*") ? QStringLiteral("x") : name, QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
    return icon;
}

IconCache& Cache() {
    if (!g_iconCache) CreateIconCache();
    return *g_iconCache;
}

}  // namespace

void CreateIconCache() {
    if (g_iconCache) return;
    g_iconCache = new IconCache;
}

int GetFileIconIndex(const std::string& extension, const QString& name) {
    IconCache& cache = Cache();
    auto it = cache.indexOf.find(extension);
    if (it != cache.indexOf.end()) return it->second;
    // Indices grow in the order of first lookup, so the first extension gets 0 and the next 1; a
    // null icon from either source is stored as the generic one.
    QIcon icon = cache.provider ? cache.provider(name) : MimeIcon(name);
    if (icon.isNull()) icon = GenericFileIcon();
    const int index = int(cache.icons.size());
    cache.icons.push_back(icon);
    cache.indexOf.emplace(extension, index);
    return index;
}

QIcon FileIconAt(int index) {
    IconCache& cache = Cache();
    // Out-of-range indices, such as ones given before SetFileIconProvider cleared the list, give
    // the generic icon.
    if (index < 0 || size_t(index) >= cache.icons.size()) return GenericFileIcon();
    return cache.icons[size_t(index)];
}

std::string FileIconExtension(std::string_view fileName) {
    const size_t dot = fileName.rfind('.');
    // For example, "Photo.JPG" gives "jpg" and "a.tar.gz" gives "gz", while ".bashrc" and "notes."
    // give "".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= fileName.size()) return {};
    std::string ext(fileName.substr(dot + 1));
    for (char& ch : ext)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return ext;
}

QIcon FileIconForName(std::string_view fileName) {
    const std::string ext = FileIconExtension(fileName);
    const QString name = ext.empty() ? QStringLiteral("*.*") : QStringLiteral(".") + QString::fromStdString(ext);
    return FileIconAt(GetFileIconIndex(ext, name));
}

void SetFileIconProvider(std::function<QIcon(const QString& name)> provider) {
    IconCache& cache = Cache();
    cache.provider = std::move(provider);
    cache.indexOf.clear();
    cache.icons.clear();
}
