#pragma once

class QApplication;

// Names, icon, fonts and Qt's own translations: everything the application object needs
// before the first window, shared by main() and the tests.
void configureApplication(QApplication &app);
