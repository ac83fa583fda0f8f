#pragma once

// Makes SIGTERM and SIGINT leave the event loop the way a normal quit does (the exit status is
// 128 + the signal), so what is tidied on the way out is: the instance's socket, unfinished
// output. A second signal while quitting takes the default action and ends the process.
// Call with the application object alive.
void quitOnTerminationSignals();
