/*
 * Hands the command line to tovalo::app::Main, whose result becomes the exit status.
 */
#include "app/app.h"

int main(int argc, char** argv) { return tovalo::app::Main(argc, argv); }
