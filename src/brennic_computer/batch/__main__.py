import sys

from brennic_computer.batch.cli import main

sys.exit(main())
