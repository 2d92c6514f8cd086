#include "servicecore/toolkit_platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
#include <QString>
#include <QStringList>
#include <string>

#include "platform/command_line.h"

namespace brellix {
namespace {

// What the toolkit's platform plugins declare themselves as.
constexpr char kPlatformInterface[] = "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface";

// The names a plugin's metadata declares when it is a platform plugin, in lower case.
void addPlatformKeys(const QJsonObject& metaData, QStringList& keys) {
  if (!metaData.value(QStringLiteral("IID")).toString().startsWith(kPlatformInterface)) return;
  const QJsonArray declared =
      metaData.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("Keys")).toArray();
  for (const auto& key : declared) {
    const QString name = key.toString().toLower();
    if (!name.isEmpty() && !keys.contains(name)) keys.append(name);
  }
}

// The platforms the toolkit can load, as it looks for them: the plugin folder named for it, then
// "platforms" below each of its library folders, and the plugins built into the program. The
// metadata is read from each file without loading it.
QStringList platformNames(const std::string& pluginFolder) {
  QStringList folders;
  if (!pluginFolder.empty()) folders.append(QString::fromStdString(pluginFolder));
  // The program's own folder is one of them once the application object exists.
  QStringList libraryFolders = QCoreApplication::libraryPaths();
  libraryFolders.append(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath());
  for (const QString& path : libraryFolders) folders.append(path + QStringLiteral("/platforms"));
  QStringList keys;
  for (const QString& folder : folders) {
    const QDir dir(folder);
    for (const QString& file : dir.entryList(QDir::Files)) {
      const QPluginLoader loader(dir.absoluteFilePath(file));
      addPlatformKeys(loader.metaData(), keys);
    }
  }
  for (const QStaticPlugin& plugin : QPluginLoader::staticPlugins()) {
    addPlatformKeys(plugin.metaData(), keys);
  }
  keys.sort();
  return keys;
}

}  // namespace

std::optional<int> refuseUnknownToolkitPlatform(int argc, const char* const* argv,
                                                std::string_view program) {
  const auto chosen = platform::command_line::toolkitPlatform(argc, argv);
  if (chosen.name.empty()) return std::nullopt;
  const QStringList known = platformNames(chosen.pluginFolder);
  // Where none can be listed the toolkit judges for itself.
  if (known.isEmpty()) return std::nullopt;
  // As the toolkit reads it: names separated by ";", each with its own ":ARGUMENTS".
  for (const QString& entry : QString::fromStdString(chosen.name).split(QLatin1Char(';'))) {
    if (known.contains(entry.section(QLatin1Char(':'), 0, 0).toLower())) return std::nullopt;
  }
  const std::string expected =
      "a platform of the toolkit here (" + known.join(QStringLiteral(", ")).toStdString() + ")";
  return platform::command_line::usageError(
      program, platform::command_line::problems::badValue(chosen.namedBy, expected, chosen.name));
}

}  // namespace brellix
