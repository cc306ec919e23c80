# Script tests (filled in later).
