#!/usr/bin/python3
"""Prints reference dates from Python's datetime, one per line:
year month day hour minute second millisecond ordinal weekday
(ordinal: days since 0001-01-01 plus one; weekday: 0 = Monday)."""
import datetime
import random

rng = random.Random(20240229)
days = [
    datetime.date(1, 1, 1), datetime.date(1, 12, 31), datetime.date(4, 2, 29),
    datetime.date(100, 3, 1), datetime.date(1582, 10, 15), datetime.date(1600, 2, 29),
    datetime.date(1700, 2, 28), datetime.date(1700, 3, 1), datetime.date(1900, 2, 28),
    datetime.date(1969, 12, 31), datetime.date(1970, 1, 1), datetime.date(2000, 2, 29),
    datetime.date(2024, 1, 1), datetime.date(2038, 1, 19), datetime.date(2400, 2, 29),
    datetime.date(9999, 12, 31),
]
days += [datetime.date.fromordinal(rng.randint(1, datetime.date(9999, 12, 31).toordinal())) for _ in range(3000)]
for d in days:
    t = (rng.randrange(24), rng.randrange(60), rng.randrange(60), rng.randrange(1000))
    print(d.year, d.month, d.day, *t, d.toordinal(), d.weekday())
