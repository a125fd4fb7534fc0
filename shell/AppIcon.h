// The application icon, drawn at run time (an apple with a leaf) so that the program
// carries no image files.
#pragma once

#include <QIcon>

QIcon OrchardlineIcon();
