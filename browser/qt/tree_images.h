// The browser's three 16-pixel tree images, drawn here: a file, a closed
// folder and an open folder (in the order of their image numbers).
#ifndef BROWSER_QT_TREE_IMAGES_H_
#define BROWSER_QT_TREE_IMAGES_H_

#include <QPixmap>

QPixmap FileImage();
QPixmap ClosedFolderImage();
QPixmap OpenFolderImage();

#endif  // BROWSER_QT_TREE_IMAGES_H_
