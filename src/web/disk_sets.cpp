#include "web/disk_sets.h"

#include <QList>

#include "web/image_folder.h"

namespace dorvane::web {

Status CheckSetName(const QString& name) {
  if (Status plain = CheckPlainName(name, QStringLiteral("A set name")); !plain.ok()) return plain;
  // Counted as the user sees them: a pair of surrogates is one character.
  if (name.toUcs4().size() > kMaxSetNameLength)
    return Status::Failure(QStringLiteral("A set name is at most %1 characters").arg(kMaxSetNameLength).toStdString());
  return {};
}

}  // namespace dorvane::web
