/*
 * Paints the tree icons with QPainter in code, so no image files are needed; each call draws a new
 * pixmap.
 */
#include "browser/qt/tree_images.h"

#include <QPainter>
#include <QPolygon>

namespace {

constexpr int kSize = 16;
const QColor kOutline(64, 64, 64);
const QColor kPaper(255, 255, 255);
const QColor kFolder(240, 200, 80);
const QColor kFolderInside(200, 150, 40);

// A new QPixmap has undefined content, so it is cleared to transparent before anything is drawn.
QPixmap Blank() {
  QPixmap pixmap(kSize, kSize);
  pixmap.fill(Qt::transparent);
  return pixmap;
}

}  // namespace

QPixmap FileImage() {
  QPixmap pixmap = Blank();
  QPainter p(&pixmap);
  p.setPen(kOutline);
  p.setBrush(kPaper);
  // A sheet with its top right corner folded.
  p.drawPolygon(QPolygon({{3, 1}, {10, 1}, {13, 4}, {13, 14}, {3, 14}}));
  p.drawPolyline(QPolygon({{10, 1}, {10, 4}, {13, 4}}));
  p.setPen(QColor(150, 150, 150));
  // Four text lines at y 6, 8, 10 and 12, clear of the fold above and the sheet's edge at 14.
  for (int y = 6; y <= 12; y += 2) p.drawLine(5, y, 11, y);
  return pixmap;
}

QPixmap ClosedFolderImage() {
  QPixmap pixmap = Blank();
  QPainter p(&pixmap);
  p.setPen(kOutline);
  p.setBrush(kFolder);
  p.drawPolygon(QPolygon({{1, 3}, {6, 3}, {7, 5}, {14, 5}, {14, 13}, {1, 13}}));
  p.drawLine(1, 6, 14, 6);
  return pixmap;
}

QPixmap OpenFolderImage() {
  QPixmap pixmap = Blank();
  QPainter p(&pixmap);
  p.setPen(kOutline);
  p.setBrush(kFolderInside);
  p.drawPolygon(QPolygon({{1, 3}, {6, 3}, {7, 5}, {13, 5}, {13, 13}, {1, 13}}));
  // The front flap tilted open.
  p.setBrush(kFolder);
  // Drawn last so that it covers the lower part of the back.
  p.drawPolygon(QPolygon({{3, 8}, {15, 8}, {13, 13}, {1, 13}}));
  return pixmap;
}
