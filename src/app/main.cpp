/*
 * Hands the command line to Main and returns its exit status.
 */
#include "app/cli.h"

int main(int argc, char** argv) {
  return velto::app::Main(argc, argv);
}
