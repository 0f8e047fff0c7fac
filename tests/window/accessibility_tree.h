// The window as assistive technology sees it: each shown element with its
// role, name and description, indented by depth. The tests check it; the
// scenes save it for a person to read.
#pragma once

#include <QAccessible>
#include <QMetaEnum>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace vx::test {

struct AccessibleElement {
  QAccessible::Role role;
  QString name;
  QString description;
  QObject* object;
  int depth;
};

inline void collect_accessible(QAccessibleInterface* node, const QWidget& window, int depth,
                               QList<AccessibleElement>& out) {
  if (node == nullptr || !node->isValid() || node->state().invisible) return;
  auto* widget = qobject_cast<QWidget*>(node->object());
  if (widget != nullptr && widget != &window && !widget->isVisibleTo(&window)) return;
  out.push_back({node->role(), node->text(QAccessible::Name), node->text(QAccessible::Description),
                 node->object(), depth});
  for (int i = 0; i < node->childCount(); ++i)
    collect_accessible(node->child(i), window, depth + 1, out);
}

// Every shown element of `window`, parents before their children.
inline QList<AccessibleElement> accessible_elements(QWidget& window) {
  QList<AccessibleElement> out;
  collect_accessible(QAccessible::queryAccessibleInterface(&window), window, 0, out);
  return out;
}

// One line per element that says anything: "role: name (description)".
inline QStringList accessibility_tree(QWidget& window) {
  const QMetaEnum roles = QMetaEnum::fromType<QAccessible::Role>();
  QStringList lines;
  for (const AccessibleElement& e : accessible_elements(window)) {
    if (e.name.isEmpty() && e.description.isEmpty()) continue;
    QString line = QString(e.depth * 2, ' ') + roles.valueToKey(e.role) + ": " + e.name;
    if (!e.description.isEmpty()) line += " (" + e.description + ")";
    lines << line.replace('\n', ' ');
  }
  return lines;
}

}  // namespace vx::test
