// The icon of each file type, for the file list and the find-file results: looked up once per process and kept.
//
// The cache is keyed by the full extension (lower-cased text after the last dot), so "json" and "jsonl", or "c++"
// and "c--", keep icons of their own. A type's icon comes from the icon provider (the MIME database and the icon
// theme); without a theme, or for an unknown type, it is the style's generic file icon, so every lookup gives an
// icon. Used on the user-interface thread only.
#pragma once

#include <QIcon>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Makes the cache (at start-up); the lists also make it on first use.
void CreateIconCache();

// The index of the icon for a file type: extension is the lower-cased text after the last dot of the name ("" for
// a name without one), name the type's name for the provider (".ext", or "*.*" without an extension). The first
// lookup of an extension asks the provider; later ones answer from the cache.
int GetFileIconIndex(const std::string& extension, const QString& name);
// The icon at an index GetFileIconIndex gave; the generic file icon for any other index.
QIcon FileIconAt(int index);
// The icon of a file's name: its extension's index, looked up as above.
QIcon FileIconForName(std::string_view fileName);
// The extension key of a file name: the lower-cased text after its last dot ("" when there is none, or the dot
// begins or ends the name).
std::string FileIconExtension(std::string_view fileName);

// The provider asked for each type not yet cached (for tests); an empty function restores the MIME database's.
void SetFileIconProvider(std::function<QIcon(const QString& name)> provider);
