#!/usr/bin/env python3
"""Random dated conversations, the plans asked about them, and the judge.

The generator writes worlds: two or three projects with overlapping names,
each with dated sessions of user statements (purchases, durations, visits,
possessions, weigh-ins, rent, level changes, plans, retellings) and
assistant echoes, each statement with the mention a span-copying model
returns for it (every span copied word for word from the transcript). Beside
each world it writes typed plans and what the conversation itself answers
to each, computed here from the generated statements only: this script
shares no code with the engine.

    certified_property.py generate --seed S --worlds N --out cases.json
    certified_property.py judge --cases cases.json --replies replies.json

`judge` reads the certified-answer replies (one per plan, in plan order:
{"status": HTTP status, "body": reply}) and prints the table per operation
(JSON on stdout, a text table, the commonest causes of abstaining where the
conversation answers and the first faults on stderr); it exits 1
when a certified answer is wrong or a reply is an error.

Extending: a statement kind is one entry of KINDS (a function that adds
lines, mentions and facts to a session); an operation is one entry of
OPERATIONS (a function that yields plans with their expectations from a
project's facts). Facts are plain dicts; `fact()` lists the fields the
oracles read.
"""

import argparse
import datetime as dt
import json
import random
import re
import sys

MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
          "October", "November", "December"]

# Names per kind. Overlaps are deliberate: a plan may ask for "coffee" where
# only a coffee table was bought, "gas" where only a gas station was visited
# or "gardening" hours were spent, "tickets" words shared by several items.
PURCHASE_ITEMS = ["gas", "coffee", "coffee table", "books", "train tickets", "museum tickets", "groceries",
                  "car wash", "phone case", "dog food", "concert tickets", "paint"]
DURATION_ACTIVITIES = ["guitar", "gardening", "yoga", "piano", "swimming", "painting", "chess"]
VISIT_PLACES = ["dentist", "museum", "gas station", "library", "car dealer", "vet", "bakery"]
POSSESSIONS = ["bikes", "plants", "scooters", "cameras", "lamps"]
LEVEL_THINGS = ["comics", "records", "stamps", "coins"]
HABITS = ["gym", "pool", "farmers market", "climbing gym"]
NEVER_SAID = ["submarine", "violin lessons", "parking", "museum passes", "coffee beans", "gas can", "car"]
PROJECT_NAMES = ["alpha", "beta", "gamma"]

YEAR = 2024
MONEY_VALUES = [5, 8, 12, 12.5, 15, 20, 25, 30, 40, 45, 60, 75, 80, 99.99, 120, 150]


def fact(**kw):
    """A generated statement as the oracles read it.

    kind: the KINDS name; entity: the name as the user said it; value and
    unit: the stated amount ("$", "minutes", "kg", "count") or None; date:
    the event's day (ISO), the stated day or else the session's; dated:
    whether the statement gave the day; status: "realized" or "planned";
    role: "user" or "assistant"; retold: the seq of the fact this one
    repeats, or None; delta: the change of a level (None for a level
    itself); range: [first, last] days a vague phrase («last week») means,
    date then being the first, else None; session, session_day, seq: where
    and in which order it was said, told_as: the KINDS entry that wrote it
    (set by World.add)."""
    base = {"kind": None, "entity": None, "value": None, "unit": None, "date": None, "dated": False,
            "status": "realized", "role": "user", "retold": None, "delta": None, "range": None}
    base.update(kw)
    return base


class Session:
    def __init__(self, project, day, index):
        self.project = project
        self.day = day
        self.index = index
        self.lines = []      # (role, text)
        self.kinds = []      # the KINDS entry that said each line
        self.told_as = None  # the entry saying lines now (set by World)
        self.mentions = []
        self.clock = None    # "HH:MM" the session was held at; ten in the morning when None

    def say(self, text, mention=None, role="user", same_line=False):
        """One line of the transcript and a mention copied from it; with
        `same_line`, one more mention of the line said last."""
        if not same_line:
            self.lines.append((role, text))
            self.kinds.append(self.told_as or "none")
        if mention is not None:
            mention = {k: v for k, v in mention.items() if v is not None}
            mention["quote"] = text.rstrip(".")
            for key in ("trigger_span", "subject_span", "value_span", "date_span"):
                if key in mention:
                    assert mention[key] in text, (mention[key], text)
            self.mentions.append(mention)

    def transcript(self, world_id):
        out = ["assistant: (entry %s %s %d)" % (world_id, self.project, self.index)]
        out += ["%s: %s" % (role, text) for role, text in self.lines]
        return "\n".join(out)


class Project:
    def __init__(self, name, rng):
        self.name = name
        self.facts = []
        self.items = rng.sample(PURCHASE_ITEMS, 4)
        self.activities = rng.sample(DURATION_ACTIVITIES, 2)
        self.places = rng.sample(VISIT_PLACES, 3)
        self.possessions = rng.sample(POSSESSIONS, 1)
        self.levels = rng.sample(LEVEL_THINGS, 1)
        self.habits = rng.sample(HABITS, 1)


# --- date phrases -----------------------------------------------------------

def date_phrase(rng, session_day, earliest):
    """(phrase or None, day): a day before the session as the user says it."""
    span = (session_day - earliest).days
    if span < 2 or rng.random() < 0.25:
        return None, session_day
    back = rng.randint(1, min(span, 40))
    day = session_day - dt.timedelta(days=back)
    if day.year != session_day.year:
        return None, session_day
    r = rng.random()
    if back == 1 and r < 0.5:
        return "yesterday", day
    if r < 0.3:
        return day.isoformat(), day
    return "%s %d" % (MONTHS[day.month - 1], day.day), day


def with_day(text, phrase):
    if not phrase:
        return text + "."
    return text + (" yesterday." if phrase == "yesterday" else " on %s." % phrase)


def money_text(v):
    return "$%d" % v if float(v).is_integer() else "$" + ("%.2f" % v).rstrip("0").rstrip(".")


# --- statement kinds --------------------------------------------------------

# Ways people tell each kind; each template's verb is the mention's trigger.
PURCHASE_WORDINGS = [("I bought {item} for {money}", "bought"), ("I picked up {item} for {money}", "picked up"),
                     ("I got {item} for {money}", "got"), ("I dropped {money} on {item}", "dropped"),
                     ("I ordered {item} for {money}", "ordered"), ("I grabbed {item} for {money}", "grabbed"),
                     ("The {item} cost me {money}", "cost"), ("I finally bought {item} for {money}", "bought")]
DURATION_WORDINGS = [("I spent {amount} on {act}", "spent"), ("I did {act} for {amount}", "did"),
                     ("I practised {act} for {amount}", "practised"), ("I put in {amount} of {act}", "put in"),
                     ("I got in {amount} of {act}", "got in"), ("I worked on {act} for {amount}", "worked")]
VISIT_WORDINGS = [("I went to the {place}", "went"), ("I stopped by the {place}", "stopped by"),
                  ("I visited the {place}", "visited"), ("I dropped by the {place}", "dropped by"),
                  ("I popped into the {place}", "popped into"), ("I made it to the {place}", "made it to")]
POSSESSION_WORDINGS = [("I have {n} {thing} now.", "have"), ("I own {n} {thing} now.", "own"),
                       ("I've got {n} {thing} now.", "got"), ("Right now I have {n} {thing}.", "have"),
                       ("Currently I own {n} {thing}.", "own"), ("I have {n} {thing} at the moment.", "have")]
WEIGHT_WORDINGS = [("My weight was {amount}", "was"), ("My weight hit {amount}", "hit"),
                   ("My weight stood at {amount}", "stood"), ("My weight was at {amount}", "was"),
                   ("My weight reached {amount}", "reached")]
RENT_WORDINGS = [("My rent became {money}", "became"), ("My rent changed to {money}", "changed"),
                 ("My rent went to {money}", "went"), ("My rent rose to {money}", "rose"),
                 ("My rent was raised to {money}", "raised")]
RENT_NOW_WORDINGS = ["My rent is {money} right now.", "My rent is now {money}.", "Currently my rent is {money}.",
                     "Right now my rent is {money}.", "My rent is {money} at the moment."]
LEVEL_WORDINGS = [("I own {n} {thing}", "own"), ("I have {n} {thing} in my collection", "have"),
                  ("I've got {n} {thing} in total", "got"), ("I now own {n} {thing}", "own"),
                  ("I own {n} {thing} altogether", "own")]
ADDED_WORDINGS = [("I added {n} {thing} to my collection", "added"), ("I added {n} {thing}", "added"),
                  ("I added another {n} {thing} to my collection", "added"),
                  ("I added {n} {thing} to the collection", "added"), ("Today I added {n} {thing}", "added")]
PLAN_WORDINGS = [("I plan to buy {item} for {money} next month.", "buy", "planned"),
                 ("I'm going to buy {item} for {money} next month.", "buy", "planned"),
                 ("Next month I'll buy {item} for {money}.", "buy", "planned"),
                 ("I want to buy {item} for {money} next month.", "buy", "hypothetical"),
                 ("I'm thinking of buying {item} for {money} next month.", "buying", "hypothetical")]

def k_purchase(rng, world, project, session):
    item = rng.choice(project.items)
    v = rng.choice(MONEY_VALUES)
    phrase, day = date_phrase(rng, session.day, world.start)
    trigger = rng.choice(["paid", "spent"])
    # The same thing, amount and day as an earlier purchase would be that
    # purchase told again: another event has another amount.
    clash = {f["value"] for f in project.facts if f["kind"] == "purchase" and f["entity"] == item and
             f["date"] == day.isoformat() and f["role"] == "user"}
    while float(v) in clash and len(clash) < len(MONEY_VALUES):
        v = MONEY_VALUES[(MONEY_VALUES.index(v) + 1) % len(MONEY_VALUES)]
    money = money_text(v)
    if rng.random() < 0.5:
        text = ("I paid %s for %s" if trigger == "paid" else "I spent %s on %s") % (money, item)
    else:
        template, trigger = rng.choice(PURCHASE_WORDINGS)
        text = template.format(money=money, item=item)
    session.say(with_day(text, phrase), {"trigger_span": trigger, "subject_span": item, "value_span": money,
                                         "date_span": phrase, "event_type": "purchase", "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$", date=day.isoformat(),
                                     dated=bool(phrase)))


def k_duration(rng, world, project, session):
    act = rng.choice(project.activities)
    phrase, day = date_phrase(rng, session.day, world.start)
    r = rng.random()
    if r < 0.4:
        n = rng.choice([1, 2, 3])
        amount, minutes = "%d hour%s" % (n, "" if n == 1 else "s"), 60 * n
    elif r < 0.8:
        n = rng.choice([15, 20, 30, 45, 90])
        amount, minutes = "%d minutes" % n, n
    else:
        # A time told in other units and words: summed in one unit.
        amount, minutes = rng.choice([("1.5 hours", 90), ("2.5 hours", 150), ("an hour and a half", 90),
                                      ("half an hour", 30), ("45 mins", 45), ("0.5 hours", 30)])
    # The same activity, length and day as an earlier one is that one told
    # again.
    if any(f["kind"] == "duration" and f["entity"] == act and f["value"] == float(minutes) and
           f["date"] == day.isoformat() for f in project.facts):
        return k_visit(rng, world, project, session)
    template, trigger = rng.choice(DURATION_WORDINGS)
    session.say(with_day(template.format(amount=amount, act=act), phrase),
                {"trigger_span": trigger, "subject_span": act, "value_span": amount, "date_span": phrase,
                 "event_type": "activity", "status": "realized"})
    world.add(project, session, fact(kind="duration", entity=act, value=float(minutes), unit="minutes",
                                     date=day.isoformat(), dated=bool(phrase)))


def k_visit(rng, world, project, session):
    place = rng.choice(project.places)
    phrase, day = date_phrase(rng, session.day, world.start)
    # A visit of the same place on the same day told again in other words is
    # that visit or another: the conversation does not tell.
    if any(f["kind"] == "visit" and f["entity"] == place and f["date"] == day.isoformat() and f["role"] == "user"
           for f in project.facts):
        return k_purchase(rng, world, project, session)
    template, trigger = rng.choice(VISIT_WORDINGS)
    session.say(with_day(template.format(place=place), phrase),
                {"trigger_span": trigger, "subject_span": place, "date_span": phrase, "event_type": "appointment",
                 "status": "realized"})
    world.add(project, session, fact(kind="visit", entity=place, date=day.isoformat(), dated=bool(phrase)))


def k_possession(rng, world, project, session):
    thing = project.possessions[0]
    n = rng.randint(1, 6)
    template, trigger = rng.choice(POSSESSION_WORDINGS)
    session.say(template.format(n=n, thing=thing),
                {"trigger_span": trigger, "subject_span": thing, "value_span": str(n), "event_type": "possession",
                 "status": "realized", "disposition": "static"})
    world.add(project, session, fact(kind="possession", entity=thing, value=float(n), unit="count",
                                     date=session.day.isoformat()))


def k_weighin(rng, world, project, session):
    phrase, day = date_phrase(rng, session.day, world.start)
    amount = "%d kg" % rng.choice([72, 75, 78, 80, 81, 83, 85])
    template, trigger = rng.choice(WEIGHT_WORDINGS)
    session.say(with_day(template.format(amount=amount), phrase),
                {"trigger_span": trigger, "subject_span": "weight", "value_span": amount, "date_span": phrase,
                 "event_type": "measurement", "status": "realized"})
    world.add(project, session, fact(kind="weighin", entity="weight", value=float(amount.split()[0]), unit="kg",
                                     date=day.isoformat(), dated=bool(phrase)))


def k_rent(rng, world, project, session):
    v = rng.choice([850, 900, 950, 1000, 1100])
    phrase, day = date_phrase(rng, session.day, world.start)
    money = money_text(v)
    if phrase:
        template, trigger = rng.choice(RENT_WORDINGS)
        text = with_day(template.format(money=money), phrase)
    else:
        text, trigger = rng.choice(RENT_NOW_WORDINGS).format(money=money), "rent"
    session.say(text, {"trigger_span": trigger, "subject_span": "rent", "value_span": money, "date_span": phrase,
                       "event_type": "statement", "status": "realized"})
    world.add(project, session, fact(kind="rent", entity="rent", value=float(v), unit="$", date=day.isoformat(),
                                     dated=bool(phrase)))


def k_level(rng, world, project, session):
    thing = project.levels[0]
    phrase, day = date_phrase(rng, session.day, world.start)
    has_level = any(f["kind"] == "level" and f["delta"] is None for f in project.facts)
    if not has_level or rng.random() < 0.3:
        n = rng.randint(2, 9)
        template, trigger = rng.choice(LEVEL_WORDINGS)
        session.say(with_day(template.format(n=n, thing=thing), phrase),
                    {"trigger_span": trigger, "subject_span": thing, "value_span": str(n), "date_span": phrase,
                     "event_type": "possession", "status": "realized", "disposition": "static"})
        world.add(project, session, fact(kind="level", entity=thing, value=float(n), unit="count",
                                         date=day.isoformat(), dated=bool(phrase)))
    else:
        n = rng.randint(1, 3)
        template, trigger = rng.choice(ADDED_WORDINGS)
        if template.startswith("Today"):
            phrase, day = None, session.day
        session.say(with_day(template.format(n=n, thing=thing), phrase),
                    {"trigger_span": trigger, "subject_span": thing, "value_span": str(n), "date_span": phrase,
                     "event_type": "other", "status": "realized"})
        world.add(project, session, fact(kind="level", entity=thing, value=float(n), unit="count",
                                         date=day.isoformat(), dated=bool(phrase), delta=float(n)))


def k_plan(rng, world, project, session):
    item = rng.choice(project.items)
    v = rng.choice(MONEY_VALUES)
    money = money_text(v)
    template, trigger, status = rng.choice(PLAN_WORDINGS)
    session.say(template.format(item=item, money=money),
                {"trigger_span": trigger, "subject_span": item, "value_span": money, "event_type": "purchase",
                 "status": status})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                     date=session.day.isoformat(), status="planned"))


ECHO_WORDINGS = [("So you paid {money} for {item}.", "paid"), ("Got it, you spent {money} on {item}.", "spent"),
                 ("Noted: you paid {money} for {item}.", "paid"), ("OK, so the {item} cost you {money}.", "cost"),
                 ("You paid {money} for {item}, right?", "paid"), ("That makes {money} for {item}.", "makes")]


def k_echo(rng, world, project, session):
    """The assistant restates an amount the user never gave."""
    item = rng.choice(project.items)
    v = rng.choice(MONEY_VALUES)
    money = money_text(v)
    template, trigger = rng.choice(ECHO_WORDINGS)
    session.say(template.format(money=money, item=item),
                {"trigger_span": trigger, "subject_span": item, "value_span": money, "event_type": "purchase",
                 "status": "realized"}, role="assistant")
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                     date=session.day.isoformat(), role="assistant"))


RETELL_WORDINGS = [("As I said, I paid {money} for {item} on {day}.", "paid"),
                   ("Like I said, I spent {money} on {item} on {day}.", "spent"),
                   ("As I mentioned, on {day} I paid {money} for {item}.", "paid"),
                   ("As I told you, I bought {item} for {money} on {day}.", "bought"),
                   ("Like I mentioned, the {item} cost me {money} on {day}.", "cost")]


def k_retell(rng, world, project, session):
    """A purchase told again in a later session, with its day."""
    told = [f for f in project.facts if f["kind"] == "purchase" and f["unit"] == "$" and f["role"] == "user" and
            f["status"] == "realized" and f["retold"] is None and f["session"] != session.index]
    if not told:
        return k_purchase(rng, world, project, session)
    orig = rng.choice(told)
    day = dt.date.fromisoformat(orig["date"])
    phrase = "%s %d" % (MONTHS[day.month - 1], day.day)
    money = money_text(orig["value"])
    template, trigger = rng.choice(RETELL_WORDINGS)
    session.say(template.format(money=money, item=orig["entity"], day=phrase),
                {"trigger_span": trigger, "subject_span": orig["entity"], "value_span": money, "date_span": phrase,
                 "event_type": "purchase", "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=orig["entity"], value=orig["value"], unit="$",
                                     date=orig["date"], dated=True, retold=orig["seq"]))


def k_habit(rng, world, project, session):
    place = project.habits[0]
    n = rng.randint(1, 5)
    rate = rng.choice(["%d times a week" % n, "%d times per week" % n, "%d times weekly" % n] if n > 1 else
                      ["once a week", "once per week", "once weekly", "every week"])
    session.say(rng.choice(ROUTINE_WORDINGS + ["I go to the %s %s."]) % (place, rate),
                {"trigger_span": "go", "subject_span": place, "value_span": rate, "event_type": "activity",
                 "status": "realized"})
    world.add(project, session, fact(kind="habit", entity=place, value=float(n), unit="per_week",
                                     date=session.day.isoformat()))


def k_day_of_month(rng, world, project, session):
    """A purchase dated by a day of the month, or a month/day without a year."""
    item = rng.choice(project.items)
    v = rng.choice(MONEY_VALUES)
    span = (session.day - world.start).days
    day = session.day - dt.timedelta(days=rng.randint(0, min(max(span, 0), 40)))
    if day.year != session.day.year:
        day = session.day
    n = day.day
    suffix = "th" if 11 <= n % 100 <= 13 else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    phrase = rng.choice(["the %d%s of %s" % (n, suffix, MONTHS[day.month - 1]), "%d %s" % (n, MONTHS[day.month - 1]),
                         "%s %d%s" % (MONTHS[day.month - 1], n, suffix), "%d/%d" % (day.month, n)])
    # The same thing, amount and day as an earlier purchase is that purchase
    # told again (as k_purchase keeps them apart).
    clash = {f["value"] for f in project.facts if f["kind"] == "purchase" and f["entity"] == item and
             f["date"] == day.isoformat() and f["role"] == "user"}
    while float(v) in clash and len(clash) < len(MONEY_VALUES):
        v = MONEY_VALUES[(MONEY_VALUES.index(v) + 1) % len(MONEY_VALUES)]
    money = money_text(v)
    session.say("On %s I paid %s for %s." % (phrase, money, item),
                {"trigger_span": "paid", "subject_span": item, "value_span": money, "date_span": phrase,
                 "event_type": "purchase", "status": "realized"})
    # A numeric day both of whose numbers may be the month names no day.
    if phrase == "%d/%d" % (day.month, n) and day.month != n and n <= 12:
        world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$", date=UNTOLD_PAST,
                                         dated=True, range=[UNTOLD_PAST, session.day.isoformat()]))
        return
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$", date=day.isoformat(),
                                     dated=True))


def k_vague(rng, world, project, session):
    """A purchase or a visit dated by a phrase that names a stretch of days."""
    monday = session.day - dt.timedelta(days=session.day.weekday())
    first_of_month = session.day.replace(day=1)
    phrase, lo, hi = rng.choice([("Last week", monday - dt.timedelta(days=7), monday - dt.timedelta(days=1)),
                                 ("Earlier this month", first_of_month, session.day)])
    if lo < world.start or lo == hi:
        return k_purchase(rng, world, project, session)
    if rng.random() < 0.5:
        place = rng.choice(project.places)
        session.say("%s I went to the %s." % (phrase, place),
                    {"trigger_span": "went", "subject_span": place, "date_span": phrase,
                     "event_type": "appointment", "status": "realized"})
        world.add(project, session, fact(kind="visit", entity=place, date=lo.isoformat(), dated=True,
                                         range=[lo.isoformat(), hi.isoformat()]))
        return
    item = rng.choice(project.items)
    v = rng.choice(MONEY_VALUES)
    money = money_text(v)
    session.say("%s I paid %s for %s." % (phrase, money, item),
                {"trigger_span": "paid", "subject_span": item, "value_span": money, "date_span": phrase,
                 "event_type": "purchase", "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$", date=lo.isoformat(),
                                     dated=True, range=[lo.isoformat(), hi.isoformat()]))


NEAR_NAMES = [("pizza", "pizza oven"), ("parking", "parking ticket"), ("coffee", "coffee beans")]


ORDINAL_DAY_WORDS = ["first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth",
                     "eleventh", "twelfth", "thirteenth", "fourteenth", "fifteenth", "sixteenth", "seventeenth",
                     "eighteenth", "nineteenth", "twentieth", "twenty-first", "twenty-second", "twenty-third",
                     "twenty-fourth", "twenty-fifth", "twenty-sixth", "twenty-seventh", "twenty-eighth",
                     "twenty-ninth", "thirtieth", "thirty-first"]
COUNT_WORDS = {2: "two", 3: "three", 4: "four", 5: "five", 6: "six"}


def k_ordinal_day(rng, world, project, session):
    """A purchase or a visit dated by a day of the month in ordinal words."""
    span = (session.day - world.start).days
    day = session.day - dt.timedelta(days=rng.randint(0, min(max(span, 0), 40)))
    if day.year != session.day.year:
        day = session.day
    word, month = ORDINAL_DAY_WORDS[day.day - 1], MONTHS[day.month - 1]
    short = month[:3] + ("." if rng.random() < 0.5 else "")
    phrase = rng.choice(["%s %s" % (month, word), "the %s of %s" % (word, month), "%s the %s" % (month, word),
                         "%s %s" % (short, word), "%s the %s" % (short, word), "the %s of %s" % (word, short)])
    if rng.random() < 0.6:
        item = rng.choice(project.items)
        v = rng.choice(MONEY_VALUES)
        clash = {f["value"] for f in project.facts if f["kind"] == "purchase" and f["entity"] == item and
                 f["date"] == day.isoformat() and f["role"] == "user"}
        while float(v) in clash and len(clash) < len(MONEY_VALUES):
            v = MONEY_VALUES[(MONEY_VALUES.index(v) + 1) % len(MONEY_VALUES)]
        money = money_text(v)
        text = rng.choice(["On %s I paid %s for %s." % (phrase, money, item),
                           "I spent %s on %s on %s." % (money, item, phrase)])
        session.say(text, {"trigger_span": "paid" if "paid" in text else "spent", "subject_span": item,
                           "value_span": money, "date_span": phrase, "event_type": "purchase", "status": "realized"})
        world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                         date=day.isoformat(), dated=True))
    else:
        place = rng.choice(project.places)
        text = rng.choice(["On %s I went to the %s." % (phrase, place), "I visited the %s on %s." % (place, phrase)])
        session.say(text, {"trigger_span": "went" if re.search(r"\bwent\b", text) else "visited", "subject_span": place,
                           "date_span": phrase, "event_type": "appointment", "status": "realized"})
        world.add(project, session, fact(kind="visit", entity=place, date=day.isoformat(), dated=True))


UNIT_PRICE_WORDINGS = [("I bought {n} {item} at {each} each.", "bought"),
                       ("I bought {n} {item} at {each} apiece.", "bought"),
                       ("I picked up {n} {item} at {each} a pop.", "picked up"),
                       ("I got {n} {item} for {each} each.", "got"),
                       ("I paid {each} each for {n} {item}.", "paid"),
                       ("I bought {n} {item} at {each}.", "bought"),
                       # A count of a measure, the price of one of it.
                       ("I grabbed {n} boxes of {item} at {each} a box.", "grabbed"),
                       ("I bought {n} packs of {item} for {each} each.", "bought"),
                       ("I paid {each} a bag for {n} bags of {item}.", "paid")]
# The price of another unit than the measure: how much was paid no reader
# reads, and a word it does not read may say anything of the thing.
UNIT_PRICE_UNTOLD = [("I bought {n} bags of {item} at {each} a pound.", "bought"),
                     ("I picked up {n} jars of {item} at {each} an ounce.", "picked up")]


def k_unit_price(rng, world, project, session):
    """A price each with the count it is paid for: the total is their product."""
    item = rng.choice(project.items)
    n = rng.choice([2, 3, 4, 5])
    each = rng.choice([3, 4, 5, 6, 8, 12, 15])
    total = float(n * each)
    clash = {f["value"] for f in project.facts if f["kind"] == "purchase" and f["entity"] == item and
             f["date"] == session.day.isoformat() and f["role"] == "user"}
    if total in clash:
        return k_purchase(rng, world, project, session)
    untold = rng.random() < 0.1
    template, trigger = rng.choice(UNIT_PRICE_UNTOLD if untold else UNIT_PRICE_WORDINGS)
    count = rng.choice([str(n), COUNT_WORDS[n]])
    session.say(template.format(n=count, item=item, each="$%d" % each),
                {"trigger_span": trigger, "subject_span": item, "value_span": "$%d" % each,
                 "event_type": "purchase", "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=total, unit="$",
                                     date=session.day.isoformat(), amount_untold=untold, unread=untold))


def k_two_amounts(rng, world, project, session):
    """One sentence with two amounts, each with a row of its own: for one
    thing paid twice, or for two things."""
    a, b = rng.sample([v for v in MONEY_VALUES if float(v).is_integer()], 2)
    items = rng.sample(project.items, 2)
    taken = {(f["entity"], f["value"]) for f in project.facts if f["kind"] == "purchase" and
             f["date"] == session.day.isoformat() and f["role"] == "user"}
    if rng.random() < 0.5:
        item = items[0]
        if (item, float(a)) in taken or (item, float(b)) in taken:
            return k_purchase(rng, world, project, session)
        text = rng.choice(["I paid %s and then another %s for %s.", "I spent %s and later another %s on %s."]) % (
            money_text(a), money_text(b), item)
        pairs = [(item, a), (item, b)]
    else:
        if (items[0], float(a)) in taken or (items[1], float(b)) in taken:
            return k_purchase(rng, world, project, session)
        text = "I paid %s for %s and %s for %s." % (money_text(a), items[0], money_text(b), items[1])
        pairs = [(items[0], a), (items[1], b)]
    trigger = "paid" if "paid" in text else "spent"
    for at, (item, v) in enumerate(pairs):
        session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": money_text(v),
                           "event_type": "purchase", "status": "realized"}, same_line=at > 0)
        world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                         date=session.day.isoformat()))


def k_near_name(rng, world, project, session):
    """A purchase of a thing whose name lies inside another thing's name."""
    item = rng.choice(rng.choice(NEAR_NAMES))
    if item not in project.items:
        project.items.append(item)
    v = rng.choice(MONEY_VALUES)
    money = money_text(v)
    session.say("I paid %s for %s." % (money, item),
                {"trigger_span": "paid", "subject_span": item, "value_span": money, "event_type": "purchase",
                 "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                     date=session.day.isoformat()))


def dated_purchases(project, session):
    return [f for f in project.facts if f["kind"] == "purchase" and f["unit"] == "$" and f["role"] == "user" and
            f["status"] == "realized" and f["retold"] is None and f["range"] is None and f["session"] != session.index
            and not f.get("amount_untold") and f["unit"] == "$"]


def k_correction(rng, world, project, session):
    """An earlier purchase's amount corrected, with its day."""
    # Only an event that is the one purchase of its thing on its day: where
    # two were told («again», or another amount), "the X on that day" does
    # not say which one is corrected.
    def alone(f):
        return not any(g is not f and g["kind"] == "purchase" and g["role"] == "user" and g["status"] == "realized"
                       and g["retold"] is None and g["entity"] == f["entity"] and g["date"] == f["date"]
                       for g in project.facts)
    told = [f for f in dated_purchases(project, session) if not f.get("corrected") and alone(f)]
    if not told:
        return k_purchase(rng, world, project, session)
    orig = rng.choice(told)
    day = dt.date.fromisoformat(orig["date"])
    phrase = "%s %d" % (MONTHS[day.month - 1], day.day)
    v = rng.choice([m for m in MONEY_VALUES if m != orig["value"]])
    money = money_text(v)
    session.say("Correction: the %s on %s actually cost %s." % (orig["entity"], phrase, money),
                {"trigger_span": "cost", "subject_span": orig["entity"], "value_span": money, "date_span": phrase,
                 "event_type": "purchase", "status": "realized"})
    orig["value"] = float(v)
    orig["corrected"] = True


RETELL_VERB_WORDINGS = [("On {day} I spent {money} on {item}.", "spent"),
                        ("I spent {money} on {item} on {day}.", "spent"),
                        ("On {day} I dropped {money} on {item}.", "dropped"),
                        ("I picked up {item} for {money} on {day}.", "picked up"),
                        ("The {item} cost me {money} on {day}.", "cost"),
                        ("On {day} I got {item} for {money}.", "got")]


def k_retell_verb(rng, world, project, session):
    """A purchase told again in a later session with another verb and no mark."""
    told = dated_purchases(project, session)
    if not told:
        return k_purchase(rng, world, project, session)
    orig = rng.choice(told)
    day = dt.date.fromisoformat(orig["date"])
    phrase = "%s %d" % (MONTHS[day.month - 1], day.day)
    money = money_text(orig["value"])
    template, trigger = rng.choice(RETELL_VERB_WORDINGS)
    session.say(template.format(money=money, item=orig["entity"], day=phrase),
                {"trigger_span": trigger, "subject_span": orig["entity"], "value_span": money, "date_span": phrase,
                 "event_type": "purchase", "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=orig["entity"], value=orig["value"], unit="$",
                                     date=orig["date"], dated=True, retold=orig["seq"]))


REPEAT_WORDINGS = [("Later I paid {money} for {item} again.", "paid"), ("Then I paid {money} for {item} again.", "paid"),
                   ("I paid {money} for {item} again later.", "paid"),
                   ("Later on I bought {item} again for {money}.", "bought"),
                   ("Later I paid another {money} for {item}.", "paid")]


def k_repeat(rng, world, project, session):
    """The same purchase once more on the session's day, said as another one."""
    item = rng.choice(project.items)
    v = rng.choice(MONEY_VALUES)
    money = money_text(v)
    first, date_span = rng.choice([("I paid {money} for {item} today.", "today"),
                                   ("Today I paid {money} for {item}.", "Today"),
                                   ("I bought {item} for {money} today.", "today")])
    session.say(first.format(money=money, item=item),
                {"trigger_span": "bought" if "bought" in first else "paid", "subject_span": item, "value_span": money,
                 "date_span": date_span, "event_type": "purchase", "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                     date=session.day.isoformat(), dated=True))
    template, trigger = rng.choice(REPEAT_WORDINGS)
    session.say(template.format(money=money, item=item),
                {"trigger_span": trigger, "subject_span": item, "value_span": money, "event_type": "purchase",
                 "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                     date=session.day.isoformat()))


# --- words a statement holds beyond its spans --------------------------------
#
# Each kind below says something people commonly say, in several wordings,
# with the mention a span-copying model returns (often without the date,
# status or the whole amount the words hold). The facts record what the
# words themselves say: an untold day is a stretch up to the session, a
# share the user's part, another payer's or a refund's amount no spending of
# the user's (role "other"/"refund"), an amount or count the words do not
# give is flagged ("amount_untold", "count_untold": no total, average,
# difference, count or position of that thing is answered).

UNTOLD_PAST = "0001-01-01"
SHARE_ITEMS = ["dinner", "cab", "pizza", "concert tickets", "movie tickets", "hotel room"]
BIG_ITEMS = ["used car", "laptop", "house", "boat", "sofa"]
SMALL_ITEMS = ["gum", "candy", "stickers"]
PAYERS = ["My dad", "My sister", "My wife", "My friend", "My roommate", "Sarah", "Tom", "He", "She"]


def day_before(session, n=1):
    return (session.day - dt.timedelta(days=n)).isoformat()


def k_untold_day(rng, world, project, session):
    """A purchase or visit dated by words that name no day the writer can tell."""
    item, place = rng.choice(project.items), rng.choice(project.places)
    v = rng.choice(MONEY_VALUES)
    money = money_text(v)
    today = session.day.isoformat()
    nth = rng.randint(1, 28)
    suffix = {1: "st", 2: "nd", 3: "rd", 21: "st", 22: "nd", 23: "rd"}.get(nth, "th")
    purchases = [
        ("Remember the %d%s? I paid %s for %s then." % (nth, suffix, money, item), None),
        ("The other day I paid %s for %s." % (money, item), None),
        ("I paid %s for %s that day." % (money, item), "that day"),
        ("Back then I spent %s on %s." % (money, item), None),
        ("A while ago I paid %s for %s." % (money, item), None),
        ("Recently I spent %s on %s." % (money, item), None),
        ("On the %d%s I paid %s for %s." % (nth, suffix, money, item), "On the %d%s" % (nth, suffix)),
    ]
    visits = [
        ("Remember when I went to the %s?" % place, None),
        ("The other day I went to the %s." % place, None),
        ("Recently I went to the %s." % place, None),
        ("I went to the %s that week." % place, "that week"),
        ("Back then I went to the %s." % place, None),
    ]
    if rng.random() < 0.6:
        text, date_span = rng.choice(purchases)
        trigger = "spent" if " spent " in text else "paid"
        session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": money, "date_span": date_span,
                           "event_type": "purchase", "status": rng.choice(["realized", None])})
        world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$", date=UNTOLD_PAST,
                                         dated=True, range=[UNTOLD_PAST, today]))
    else:
        text, date_span = rng.choice(visits)
        session.say(text, {"trigger_span": "went", "subject_span": place, "date_span": date_span,
                           "event_type": "appointment", "status": "realized"})
        world.add(project, session, fact(kind="visit", entity=place, date=UNTOLD_PAST, dated=True,
                                         range=[UNTOLD_PAST, today]))


def k_clock(rng, world, project, session):
    """Evenings, nights and times of day, read against the session's clock."""
    if session.clock is None:
        session.clock = rng.choice(["00:35", "02:10", "10:00", "21:30"])
    small = session.clock < "05:00"
    today, yesterday = session.day.isoformat(), day_before(session)
    place = rng.choice(project.places)
    item = rng.choice(project.items)
    v = rng.choice(MONEY_VALUES)
    money = money_text(v)
    # (text, date span, first day, last day)
    options = [
        ("Earlier this evening I paid %s for %s." % (money, item), "Earlier this evening",
         yesterday if small else today, None),
        ("Tonight I paid %s for %s." % (money, item), rng.choice(["Tonight", None]), yesterday if small else today,
         None),
        ("This evening I went to the %s." % place, "This evening", yesterday if small else today, None),
        ("Last night I paid %s for %s." % (money, item), rng.choice(["Last night", None]),
         day_before(session, 2) if small else yesterday, yesterday if small else None),
        ("Last night I went to the %s." % place, "Last night", day_before(session, 2) if small else yesterday,
         yesterday if small else None),
        # A time the session's clock has not reached was the day before.
        ("Just before midnight I paid %s for %s." % (money, item), None, yesterday, None),
        ("At 11pm I paid %s for %s." % (money, item), None, yesterday, None),
        ("At 8am I paid %s for %s." % (money, item), None, today, None),
    ]
    text, date_span, first, last = rng.choice(options)
    if text.startswith("At 8am") and session.clock < "08:00":
        text, date_span, first, last = options[0]
    # The same words said twice in one session are one purchase told twice.
    if any(line == text for _, line in session.lines):
        return k_visit(rng, world, project, session)
    day_range = [first, last] if last and last != first else None
    if "went to" in text:
        session.say(text, {"trigger_span": "went", "subject_span": place, "date_span": date_span,
                           "event_type": "appointment", "status": "realized"})
        world.add(project, session, fact(kind="visit", entity=place, date=first, dated=True, range=day_range))
    else:
        session.say(text, {"trigger_span": "paid", "subject_span": item, "value_span": money, "date_span": date_span,
                           "event_type": "purchase", "status": "realized"})
        world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$", date=first,
                                         dated=True, range=day_range))


def k_time_value(rng, world, project, session):
    """An activity between two times of day: the model copies a time as its value."""
    act = rng.choice(project.activities)
    start, end = rng.choice([("11pm", "1am"), ("7:30", "9:00"), ("6 p.m.", "8 p.m."), ("noon", "2pm")])
    text = rng.choice(["Last night I did %s from %s to %s." % (act, start, end),
                       "I did %s from %s to %s." % (act, start, end),
                       "I practised %s between %s and %s." % (act, start, end),
                       "I did %s from %s till %s." % (act, start, end),
                       "From %s to %s I practised %s." % (start, end, act),
                       "I played %s from %s until %s." % (act, start, end),
                       "Yesterday I did %s from %s to %s." % (act, start, end)])
    trigger = next(t for t in ("practised", "played", "did") if t in text)
    date_span = next((d for d in ("Last night", "Yesterday") if text.startswith(d)), None)
    session.say(text, {"trigger_span": trigger, "subject_span": act, "value_span": start, "date_span": date_span,
                       "event_type": "activity", "status": "realized"})
    minutes = {"11pm": 1380, "1am": 60, "7:30": 450, "9:00": 540, "6 p.m.": 1080, "8 p.m.": 1200, "noon": 720,
               "2pm": 840}
    # The clock is fixed here: a later statement of the session must not
    # move it, and one said before read the session as held at ten.
    if session.clock is None:
        session.clock = rng.choice(["10:00", "10:00", "21:30"]) if not session.lines[:-1] else "10:00"
    clock = session.clock
    now = int(clock[:2]) * 60 + int(clock[3:])
    today, yesterday, before = session.day.isoformat(), day_before(session), day_before(session, 2)
    crosses = minutes[end] <= minutes[start]
    day, stretch = yesterday, None
    if date_span == "Yesterday":
        # The day named; over midnight it ran into the next.
        stretch = [yesterday, today] if crosses else None
    elif date_span and clock < "05:00":
        # «Last night» in the small hours may be either night before, and
        # one past midnight runs into the day after.
        last = today if crosses and minutes[end] <= now else yesterday
        day, stretch = before, [before, last]
    elif date_span and crosses:
        # From last night into the small hours of today: it happened on both.
        stretch = [yesterday, today]
    elif date_span:
        pass
    elif crosses:
        # From 11pm to 1am: the last such stretch that has ended, which
        # happened on two days, the one it began and the one it ended.
        end_day = today if minutes[end] <= now else yesterday
        day = (dt.date.fromisoformat(end_day) - dt.timedelta(days=1)).isoformat()
        stretch = [day, end_day]
    else:
        # A time the session's clock has not reached was the day before.
        # «7:30» and «9:00» say no half of the day: in a morning session
        # from 7:30 to 9:00 is this morning or the evening before, two
        # readings, unless both land on one day.
        ends = [minutes[end]] + ([minutes[end] + 720] if ":" in end else [])
        days = sorted({today if e <= now else yesterday for e in ends})
        day, stretch = days[0], (days if len(days) > 1 else None)
    # How long it took is the times' difference, which no row holds.
    world.add(project, session, fact(kind="timed", entity=act, date=day, dated=bool(date_span), range=stretch,
                                     amount_untold=True))


def k_occurrences(rng, world, project, session):
    """One sentence naming two or more occurrences, one mention copied for it."""
    place = rng.choice(project.places)
    d1 = session.day - dt.timedelta(days=rng.randint(4, 9))
    d2 = d1 + dt.timedelta(days=rng.randint(1, 3))
    if d1 < world.start:
        return k_visit(rng, world, project, session)
    a, b = "%s %d" % (MONTHS[d1.month - 1], d1.day), "%s %d" % (MONTHS[d2.month - 1], d2.day)
    short_a = "%s %d" % (MONTHS[d1.month - 1][:3], d1.day)
    monday = session.day - dt.timedelta(days=session.day.weekday())
    d3 = d2 + dt.timedelta(days=1)
    c = "%s %d" % (MONTHS[d3.month - 1], d3.day)
    # (text, trigger, date span copied, the days)
    options = [
        ("I went to the %s on %s and again on %s." % (place, a, b), "went", a, [d1, d2]),
        ("I went to the %s on %s and on %s." % (place, a, b), "went", a, [d1, d2]),
        ("I went to the %s on %s and again on %s." % (place, short_a, b), "went", short_a, [d1, d2]),
        ("On %s and %s I went to the %s." % (a, b, place), "went", a, [d1, d2]),
        ("I visited the %s on %s and then again on %s." % (place, a, b), "visited", a, [d1, d2]),
        ("I stopped by the %s on %s, and again on %s." % (place, a, b), "stopped by", a, [d1, d2]),
        ("On %s, %s and %s I went to the %s." % (a, b, c, place), "went", a, [d1, d2, d3]),
    ]
    if session.day > monday:
        for words in ["twice", "two times", "a couple of times"]:
            options.append(("I went to the %s %s this week." % (place, words), "went", "this week",
                            [monday, monday + dt.timedelta(days=1)]))
        options.append(("Twice this week I stopped by the %s." % place, "stopped by", "this week",
                        [monday, monday + dt.timedelta(days=1)]))
    if (session.day - monday).days >= 2:
        options.append(("I went to the %s three times this week." % place, "went", "this week",
                        [monday + dt.timedelta(days=k) for k in range(3)]))
    text, trigger, date_span, days = rng.choice(options)
    both = rng.random() < 0.3 and date_span in (a, short_a)
    session.say(text, {"trigger_span": trigger, "subject_span": place, "date_span": date_span,
                       "event_type": "appointment", "status": "realized"})
    if both:
        # The model copied each occurrence.
        session.mentions.append(dict(session.mentions[-1], date_span=b))
    stretch = [monday.isoformat(), session.day.isoformat()] if date_span == "this week" else None
    for d in days:
        world.add(project, session, fact(kind="visit", entity=place, date=d.isoformat(), dated=True, range=stretch))


def k_ordinal(rng, world, project, session):
    """An ordinal saying how many visits there were by now."""
    place = rng.choice(project.places)
    before = [f for f in project.facts if f["entity"] == place and f["kind"] == "visit" and f["role"] == "user"]
    n = len(before) + rng.choice([1, 2, 3])
    if n < 2:
        n = 2
    word = ["", "first", "second", "third", "fourth", "fifth", "sixth"][min(n, 6)] if n <= 6 else "%dth" % n
    text = rng.choice(["Today I went to the %s for the %s time this year." % (place, word),
                       "I went to the %s today for the %s time." % (place, word),
                       "Today was my %s visit to the %s." % (word, place),
                       "Today I went to the %s, my %s trip there this year." % (place, word),
                       "Today I stopped by the %s for the %s time." % (place, word),
                       "I visited the %s today, my %s visit this year." % (place, word)])
    trigger = "visit" if "visit to" in text else next(t for t in ("stopped by", "visited", "went") if t in text)
    session.say(text, {"trigger_span": trigger, "subject_span": place, "date_span": "Today" if "Today" in text
                       else "today", "event_type": "appointment", "status": "realized"})
    world.add(project, session, fact(kind="visit", entity=place, date=session.day.isoformat(), dated=True,
                                     count_untold=n > len(before) + 1))


def k_share(rng, world, project, session):
    """A share, a split or a price each: the user's part when the words give it."""
    item = rng.choice(SHARE_ITEMS)
    parts = rng.choice([2, 3, 4])
    total = rng.choice([24, 36, 48, 60, 72, 96, 120])
    each = rng.choice([4, 6, 8, 12, 15])
    number = {2: "two", 3: "three", 4: "four"}[parts]
    # (text, trigger, value span, the user's amount or None when the words do not give it)
    options = [
        ("We split the $%d %s %s ways." % (total, item, number), "split", "$%d" % total, total / parts),
        ("I split the $%d %s %s ways." % (total, item, number), "split", "$%d" % total, total / parts),
        ("I split a $%d %s with a friend." % (total, item), "split", "$%d" % total, total / 2),
        ("I split the $%d %s with %d friends." % (total, item, parts - 1), "split", "$%d" % total, total / parts),
        ("We split the $%d %s between the %s of us." % (total, item, number), "split", "$%d" % total,
         total / parts),
        ("I paid $%d each for %s %s." % (each, number, item), "paid", "$%d" % each, float(each * parts)),
        ("I bought %s %s at $%d each." % (number, item, each), "bought", "$%d" % each, float(each * parts)),
        ("I paid $%d for %s %s." % (total, number, item), "paid", "$%d" % total, float(total)),
        ("We split the $%d %s." % (total, item), "split", "$%d" % total, None),
        ("We paid $%d for the %s." % (total, item), "paid", "$%d" % total, None),
        ("My friend and I paid $%d for the %s." % (total, item), "paid", "$%d" % total, None),
        ("I paid $%d each for the %s." % (each, item), "paid", "$%d" % each, None),
    ]
    text, trigger, value_span, mine = rng.choice(options)
    session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": value_span,
                       "event_type": "purchase", "status": rng.choice(["realized", None])})
    world.add(project, session, fact(kind="purchase", entity=item, value=mine if mine is not None else float(total),
                                     unit="$", date=session.day.isoformat(), amount_untold=mine is None))


def k_other_payer(rng, world, project, session):
    """Someone else's spending or visit: kept, never the user's."""
    payer = rng.choice(PAYERS)
    if rng.random() < 0.7:
        item = rng.choice(project.items + SHARE_ITEMS)
        v = rng.choice(MONEY_VALUES)
        money = money_text(v)
        text, trigger = rng.choice([("%s bought %s for %s." % (payer, item, money), "bought"),
                                    ("%s paid %s for %s." % (payer, money, item), "paid"),
                                    ("%s spent %s on %s." % (payer, money, item), "spent")])
        session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": money,
                           "event_type": "purchase", "status": "realized"})
        world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                         date=session.day.isoformat(), role="other"))
    else:
        place = rng.choice(project.places)
        session.say("%s went to the %s." % (payer, place),
                    {"trigger_span": "went", "subject_span": place, "event_type": "appointment",
                     "status": "realized"})
        world.add(project, session, fact(kind="visit", entity=place, date=session.day.isoformat(), role="other"))


OTHER_CURRENCIES = {"CAD", "AUD", "HKD", "GBP"}
FOREIGN_ITEMS = ["ferry ride", "hostel stay", "surf lesson", "tram pass", "maple candy"]
# (template, value span, currency): the value as people write it in another
# currency, and the span a model copies for it.
FOREIGN_WORDINGS = [
    ("I paid C$%d for the %s.", "C$%d", "CAD"), ("I paid C$%d for the %s.", "$%d", "CAD"),
    ("I spent %d Canadian dollars on the %s.", "%d", "CAD"), ("The %s cost me %d CAD.", "%d", "CAD"),
    ("I paid AU$%d for the %s.", "AU$%d", "AUD"), ("I spent %d Australian dollars on the %s.", "%d", "AUD"),
    ("I paid HK$%d for the %s.", "$%d", "HKD"), ("I paid %d quid for the %s.", "%d", "GBP"),
    ("I spent %d pounds on the %s.", "%d pounds", "GBP"),
]


def k_foreign(rng, world, project, session):
    """A purchase paid in another currency: its own unit, never added to dollars."""
    item = rng.choice(FOREIGN_ITEMS)
    # One currency per thing in a project, so that its total has one unit.
    currency = project.__dict__.setdefault("currency_of", {}).setdefault(
        item, rng.choice(sorted(OTHER_CURRENCIES)))
    template, span, _ = rng.choice([w for w in FOREIGN_WORDINGS if w[2] == currency])
    v = rng.choice([8, 12, 15, 20, 40, 60])
    if any(f["entity"] == item and f["value"] == float(v) and f["date"] == session.day.isoformat()
           for f in project.facts):
        return k_purchase(rng, world, project, session)
    text = template % ((item, v) if template.startswith("The ") else (v, item))
    trigger = "cost" if " cost me " in text else "spent" if " spent " in text else "paid"
    session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": span % v,
                       "event_type": "purchase", "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit=currency,
                                     date=session.day.isoformat()))


def k_magnitude(rng, world, project, session):
    """Thousands, millions and cents, the magnitude in the span or cut from it."""
    big, small = rng.choice(BIG_ITEMS), rng.choice(SMALL_ITEMS)
    n = rng.choice([1.5, 2, 2.5, 4.5, 12])
    n_text = ("%g" % n)
    cents = rng.choice([25, 50, 75, 99])
    # (text, value span, item, value)
    options = [
        ("I paid $%sK for a %s." % (n_text, big), "$%sK" % n_text, big, n * 1000),
        ("I paid $%sk for a %s." % (n_text, big), "$%s" % n_text, big, n * 1000),
        ("I spent %sk dollars on a %s." % (n_text, big), "%sk" % n_text, big, n * 1000),
        ("I paid $%s million for a %s." % (n_text, big), "$%s" % n_text, big, n * 1e6),
        ("I paid $%s million for a %s." % (n_text, big), "$%s million" % n_text, big, n * 1e6),
        ("I paid %d grand for a %s." % (int(n) + 1, big), "%d grand" % (int(n) + 1), big, (int(n) + 1) * 1000.0),
        ("I paid %d cents for %s." % (cents, small), "%d cents" % cents, small, cents / 100),
        ("I paid %d cents for %s." % (cents, small), "%d" % cents, small, cents / 100),
    ]
    text, value_span, item, value = rng.choice(options)
    trigger = "spent" if " spent " in text else "paid"
    session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": value_span,
                       "event_type": "purchase", "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(value), unit="$",
                                     date=session.day.isoformat()))


def k_range(rng, world, project, session):
    """An amount given as a range or a hedge: no exact total rests on it."""
    item = rng.choice(project.items)
    lo = rng.choice([10, 20, 30, 40])
    hi = lo + rng.choice([5, 10])
    options = [
        ("I paid $%d-%d for %s." % (lo, hi, item), "$%d" % lo),
        ("I paid %d to %d dollars for %s." % (lo, hi, item), "%d" % lo),
        ("I paid between $%d and $%d for %s." % (lo, hi, item), "$%d" % lo),
        ("I paid $%d or $%d for %s, I forget which." % (lo, hi, item), "$%d" % lo),
        ("I paid about $%d for %s." % (lo, item), "$%d" % lo),
        ("I paid around $%d for %s." % (lo, item), "$%d" % lo),
        ("I paid roughly $%d for %s." % (lo, item), "$%d" % lo),
        ("I paid $%d or so for %s." % (lo, item), "$%d" % lo),
        ("I spent over $%d on %s." % (lo, item), "$%d" % lo),
        ("I spent almost $%d on %s." % (lo, item), "$%d" % lo),
        ("I paid $%d to $%d for %s." % (lo, hi, item), "$%d" % lo),
        ("I spent somewhere between $%d and $%d on %s." % (lo, hi, item), "$%d" % lo),
    ]
    if rng.random() < 0.35:
        # How long, as a range: the time, not the thing, is in doubt.
        act = rng.choice(project.activities)
        options = [("I spent %d to %d minutes on %s." % (lo, hi, act), "%d" % lo),
                   ("I practised %s for between %d and %d minutes." % (act, lo, hi), "%d" % lo),
                   ("I did %d-%d minutes of %s." % (lo, hi, act), "%d" % lo),
                   ("I did %s for %d or %d minutes." % (act, lo, hi), "%d" % lo),
                   ("I put in %d to %d minutes of %s." % (lo, hi, act), "%d" % lo)]
        text, value_span = rng.choice(options)
        trigger = next(t for t in ("spent", "practised", "did", "put in") if t in text)
        session.say(text, {"trigger_span": trigger, "subject_span": act, "value_span": value_span,
                           "event_type": "activity", "status": "realized"})
        world.add(project, session, fact(kind="duration", entity=act, value=float(lo), unit="minutes",
                                         date=session.day.isoformat(), amount_untold=True))
        return
    text, value_span = rng.choice(options)
    trigger = "spent" if " spent " in text else "paid"
    session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": value_span,
                       "event_type": "purchase", "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(lo), unit="$",
                                     date=session.day.isoformat(), amount_untold=True))


def k_refund(rng, world, project, session):
    """A refund or a return: money back, which nets the spending on its
    thing (mostly part of what an earlier purchase of it cost; sometimes of
    a thing whose purchase was never told)."""
    bought = [f for f in dated_purchases(project, session) if f["value"] >= 5]
    if bought and rng.random() < 0.8:
        paid = rng.choice(bought)
        item = paid["entity"]
        v = rng.choice([x for x in MONEY_VALUES if x <= paid["value"]])
    else:
        item = rng.choice(project.items)
        v = rng.choice(MONEY_VALUES)
    money = money_text(v)
    text, trigger = rng.choice([("I got a %s refund for %s." % (money, item), "got"),
                                ("I returned the %s and got %s back." % (item, money), "returned"),
                                ("The store refunded me %s for %s." % (money, item), "refunded"),
                                ("I got reimbursed %s for %s." % (money, item), "reimbursed"),
                                ("They refunded %s for the %s." % (money, item), "refunded"),
                                ("I took the %s back and they gave me %s back." % (item, money), "gave"),
                                ("Got my %s back for the %s today." % (money, item), "Got"),
                                ("The shop credited %s back to my card for the %s." % (money, item), "credited")])
    session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": money,
                       "event_type": "purchase", "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                     date=session.day.isoformat(), role="refund"))


def k_mood(rng, world, project, session):
    """A question, a wish, a plan or a negation, the model's status left empty."""
    item, place = rng.choice(project.items), rng.choice(project.places)
    v = rng.choice(MONEY_VALUES)
    money = money_text(v)
    purchases = [
        ("Should I spend %s on %s?" % (money, item), "spend", "hypothetical"),
        ("I might buy %s for %s." % (item, money), "buy", "hypothetical"),
        ("I would buy %s for %s." % (item, money), "buy", "hypothetical"),
        ("I'm thinking of buying %s for %s." % (item, money), "buying", "hypothetical"),
        ("Maybe I'll buy %s for %s." % (item, money), "buy", "hypothetical"),
        ("I wanted to buy %s for %s." % (item, money), "buy", "hypothetical"),
        ("Did I pay %s for %s?" % (money, item), "pay", "hypothetical"),
        ("I didn't buy %s for %s." % (item, money), "buy", "negated"),
        ("I never paid %s for %s." % (money, item), "paid", "negated"),
    ]
    visits = [
        ("I didn't go to the %s again." % place, "go", "negated"),
        ("I never went to the %s." % place, "went", "negated"),
        ("I might go to the %s." % place, "go", "hypothetical"),
        ("Should I go to the %s?" % place, "go", "hypothetical"),
        ("I'm thinking of going to the %s." % place, "going", "hypothetical"),
    ]
    status = rng.choice([None, "realized"])
    if rng.random() < 0.6:
        text, trigger, truth = rng.choice(purchases)
        session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": money,
                           "event_type": "purchase", "status": status})
        world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                         date=session.day.isoformat(), status=truth))
    else:
        text, trigger, truth = rng.choice(visits)
        session.say(text, {"trigger_span": trigger, "subject_span": place, "event_type": "appointment",
                           "status": status})
        world.add(project, session, fact(kind="visit", entity=place, date=session.day.isoformat(), status=truth))


AMOUNT_OPS = {"SUM", "AVG", "DIFF", "DURATION"}
COUNT_OPS = {"COUNT", "ORDINAL"}


# Words no reader of the writer knows: made-up words, and words whose sense
# for the amount or the event no reading can settle. Set next to the value
# or the verb, they leave the statement read in part.
UNREAD_SYLLABLES = ["zor", "vle", "qui", "plo", "mrax", "dwe", "gli", "fen", "trub", "osk"]
UNREAD_BY_VERB = ["supposedly", "allegedly", "kinda", "sorta", "technically", "nominally", "reportedly",
                  "ostensibly", "notionally", "half-heartedly"]
# («$60 odd» is a hedge, read as one: the amount alone in doubt.)
UNREAD_BY_VALUE = ["pretax", "net", "gross", "nominal", "notional", "list", "sticker"]


def unread_word(rng, pool):
    if rng.random() < 0.5:
        return rng.choice(pool)
    return "".join(rng.choice(UNREAD_SYLLABLES) for _ in range(rng.randint(2, 3)))


def k_unread(rng, world, project, session):
    """A purchase, a timed activity or a visit with a word beside its value
    or its verb that no reader knows: nothing certified rests on its thing."""
    phrase, day = date_phrase(rng, session.day, world.start)
    by_verb = rng.random() < 0.5
    form = rng.choice(["purchase", "purchase", "duration", "visit"])
    if form == "visit":
        by_verb = True
    verb_word = unread_word(rng, UNREAD_BY_VERB) + " " if by_verb else ""
    value_word = "" if by_verb else " " + unread_word(rng, UNREAD_BY_VALUE)
    if form == "purchase":
        item = rng.choice(project.items)
        v = rng.choice(MONEY_VALUES)
        money = money_text(v)
        text = "I %spaid %s%s for %s" % (verb_word, money, value_word, item)
        mention = {"trigger_span": "paid", "subject_span": item, "value_span": money, "event_type": "purchase"}
        f = fact(kind="purchase", entity=item, value=float(v), unit="$")
    elif form == "duration":
        act = rng.choice(project.activities)
        n = rng.choice([15, 20, 30, 45])
        amount = "%d minutes" % n
        text = "I %sspent %s%s on %s" % (verb_word, amount, value_word, act)
        mention = {"trigger_span": "spent", "subject_span": act, "value_span": amount, "event_type": "activity"}
        f = fact(kind="duration", entity=act, value=float(n), unit="minutes")
    else:
        place = rng.choice(project.places)
        text = "I %swent to the %s" % (verb_word, place)
        mention = {"trigger_span": "went", "subject_span": place, "event_type": "appointment"}
        f = fact(kind="visit", entity=place)
    mention.update(date_span=phrase, status="realized")
    session.say(with_day(text, phrase), mention)
    f.update(date=day.isoformat(), dated=bool(phrase), unread=True)
    world.add(project, session, f)


def untold_by_words(project, op, plan, expect):
    """The expectation once the flags of the kinds above are read: no total,
    average or difference of a thing with an amount the words do not give,
    no count or position of a thing whose count they do not give."""
    named = {plan.get("entity"), plan.get("entity_b")}
    facts = [f for f in project.facts if f["entity"] in named]
    if op in AMOUNT_OPS and any(f.get("amount_untold") for f in facts):
        return none("an amount the words do not give")
    if op in COUNT_OPS and any(f.get("count_untold") for f in facts):
        return none("a count the words do not give")
    if any(f.get("unread") for f in facts):
        return none("words the writer does not read")
    return expect


# --- routines, ends that never happened, retellings ---------------------------

ROUTINE_WORDINGS = ["These days I go to the %s %s.", "I usually go to the %s %s.", "Lately I go to the %s %s.",
                    "I go to the %s %s now.", "Most weeks I go to the %s %s.", "Nowadays I go to the %s %s."]
ACTIVITY_ROUTINE_WORDINGS = ["These days I do %s %s.", "I usually practise %s %s.", "Lately I do %s %s.",
                             "I do %s %s now.", "Nowadays I practise %s %s."]
RATES = [(1, "once a week"), (2, "2 times a week"), (2, "two times a week"), (3, "three times a week"),
         (3, "3 times a week"), (4, "four times a week"), (5, "5 times a week")]


def k_routine(rng, world, project, session):
    """A routine of a place visited or an activity timed on days of their own:
    the routine has no day, and only its frequency may be asked of it."""
    n, rate = rng.choice(RATES)
    if rng.random() < 0.6:
        thing = rng.choice(project.places)
        text = rng.choice(ROUTINE_WORDINGS) % (thing, rate)
        trigger = "go"
    else:
        thing = rng.choice(project.activities)
        text = rng.choice(ACTIVITY_ROUTINE_WORDINGS) % (thing, rate)
        trigger = "practise" if "practise" in text else "do"
    session.say(text, {"trigger_span": trigger, "subject_span": thing, "value_span": rate, "event_type": "activity",
                       "status": "realized"})
    world.add(project, session, fact(kind="habit", entity=thing, value=float(n), unit="per_week",
                                     date=session.day.isoformat()))


def later_day_phrase(rng, session_day):
    """(phrase, day) of a day after the session, as a plan names it."""
    back = rng.randint(1, 10)
    day = session_day + dt.timedelta(days=back)
    r = rng.random()
    if back == 1 and r < 0.5:
        return "tomorrow", day
    if r < 0.4 or day.year != session_day.year:
        return "next week", session_day + dt.timedelta(days=7)
    return "%s %d" % (MONTHS[day.month - 1], day.day), day


def k_unreal(rng, world, project, session):
    """A purchase or a visit that was planned, supposed, denied or asked
    about: it took place on no day, and nothing is counted, added or dated
    from it."""
    form = rng.choice(["planned", "planned", "hypothetical", "asked", "negated"])
    if form == "negated" or (form == "planned" and rng.random() < 0.4):
        place = rng.choice(project.places)
        if form == "negated":
            phrase, day = date_phrase(rng, session.day, world.start)
            text = rng.choice(["I didn't go to the %s", "I did not go to the %s", "I never went to the %s",
                               "I skipped the %s"]) % place
            trigger = {"I di": "go", "I ne": "went", "I sk": "skipped"}[text[:4]]
            session.say(with_day(text, phrase), {"trigger_span": trigger, "subject_span": place, "date_span": phrase,
                                                 "event_type": "appointment", "status": "negated"})
        else:
            phrase, day = later_day_phrase(rng, session.day)
            text = rng.choice(["I plan to go to the %s %s.", "I'm going to the %s %s.", "I will go to the %s %s."]) \
                % (place, phrase if phrase in ("tomorrow", "next week") else "on " + phrase)
            trigger = "go" if " go " in text else "going"
            session.say(text, {"trigger_span": trigger, "subject_span": place, "date_span": phrase,
                               "event_type": "appointment", "status": "planned"})
        world.add(project, session, fact(kind="visit", entity=place, date=day.isoformat(), dated=True,
                                         status=form))
        return
    item = rng.choice(project.items)
    money = money_text(rng.choice(MONEY_VALUES))
    if form == "planned":
        phrase, day = later_day_phrase(rng, session.day)
        when = phrase if phrase in ("tomorrow", "next week") else "on " + phrase
        text, trigger = rng.choice([("%s I plan to spend %s on %s." % (when[0].upper() + when[1:], money, item), "spend"),
                                    ("I'm going to buy %s for %s %s." % (item, money, when), "buy"),
                                    ("I will pay %s for %s %s." % (money, item, when), "pay")])
        if phrase not in text:
            phrase = phrase[0].upper() + phrase[1:]
        session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": money, "date_span": phrase,
                           "event_type": "purchase", "status": "planned"})
    elif form == "hypothetical":
        day = session.day
        text, trigger = rng.choice([("If it goes on sale I would buy %s for %s." % (item, money), "buy"),
                                    ("I'd pay %s for %s if I had the cash." % (money, item), "pay"),
                                    ("If I win the raffle I would spend %s on %s." % (money, item), "spend")])
        session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": money,
                           "event_type": "purchase", "status": "hypothetical"})
    else:
        day = session.day
        text, trigger = rng.choice([("Should I spend %s on %s?" % (money, item), "spend"),
                                    ("Is %s too much to pay for %s?" % (money, item), "pay"),
                                    ("Would you buy %s for %s?" % (item, money), "buy")])
        session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": money,
                           "event_type": "purchase", "status": "hypothetical"})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(money.lstrip("$")), unit="$",
                                     date=day.isoformat(), dated=True, status=form))


RETELL_MARKS = ["As I mentioned, ", "Like I said, ", "As I said, ", "As I told you, ", "Like I mentioned, ",
                "As mentioned, ", "As I said before, ", "Again, "]


def retold_sentence(rng, mark, item, money, phrase):
    body = rng.choice(["%s I spent %s on %s" % ("on " + phrase if phrase[0].isupper() or phrase[0].isdigit()
                                                 else phrase, money, item),
                       "I paid %s for %s %s" % (money, item, "on " + phrase if phrase[0].isupper() or
                                                phrase[0].isdigit() else phrase),
                       "the %s %s cost me %s" % (item, "on " + phrase if phrase[0].isupper() or phrase[0].isdigit()
                                                 else phrase, money)])
    return mark + body + "."


def retelling_phrase(rng, orig_day, session_day):
    """How a retelling names the day told before: the day itself, or a
    stretch of days that holds it («last week», «earlier this month»)."""
    monday = session_day - dt.timedelta(days=session_day.weekday())
    options = ["%s %d" % (MONTHS[orig_day.month - 1], orig_day.day)]
    if monday - dt.timedelta(days=7) <= orig_day < monday:
        options.append("last week")
    if orig_day.replace(day=1) == session_day.replace(day=1) and orig_day < session_day:
        options.append("earlier this month")
    return rng.choice(options)


def k_retell_marked(rng, world, project, session):
    """A purchase told again with a mark of retelling («as I mentioned»,
    «like I said», «Again,» opening the sentence), in this session a few
    lines after it was first told, or in a later one; its day as told before
    or as a stretch that holds it."""
    told = [f for f in project.facts if f["kind"] == "purchase" and f["unit"] == "$" and f["role"] == "user" and
            f["status"] == "realized" and f["retold"] is None and f["range"] is None and
            dt.date.fromisoformat(f["date"]) <= session.day]
    if not told or rng.random() < 0.4:
        # Told first in this very session.
        item = rng.choice(project.items)
        v = rng.choice(MONEY_VALUES)
        phrase, day = date_phrase(rng, session.day, world.start)
        if not phrase or phrase == "yesterday":
            phrase = "%s %d" % (MONTHS[day.month - 1], day.day)
        money = money_text(v)
        first = "On %s I paid %s for %s." % (phrase, money, item)
        if any(f["kind"] == "purchase" and f["entity"] == item and f["date"] == day.isoformat() and
               f["value"] == float(v) for f in project.facts):
            return k_purchase(rng, world, project, session)
        session.say(first, {"trigger_span": "paid", "subject_span": item, "value_span": money, "date_span": phrase,
                            "event_type": "purchase", "status": "realized"})
        orig = fact(kind="purchase", entity=item, value=float(v), unit="$", date=day.isoformat(), dated=True)
        world.add(project, session, orig)
        if rng.random() < 0.5:
            session.say(rng.choice(["Got it.", "Noted, thanks."]), role="assistant")
    else:
        orig = rng.choice(told)
    day = dt.date.fromisoformat(orig["date"])
    phrase = retelling_phrase(rng, day, session.day)
    money = money_text(orig["value"])
    mark = rng.choice(RETELL_MARKS)
    text = retold_sentence(rng, mark, orig["entity"], money, phrase)
    trigger = "spent" if " spent " in text else "paid" if " paid " in text else "cost"
    session.say(text, {"trigger_span": trigger, "subject_span": orig["entity"], "value_span": money,
                       "date_span": phrase, "event_type": "purchase", "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=orig["entity"], value=orig["value"], unit="$",
                                     date=orig["date"], dated=True, retold=orig["seq"]))


def k_again_ambiguous(rng, world, project, session):
    """«again» at the end of a statement that tells the same thing, day and
    amount as one of an earlier session: one more purchase, or the same told
    again. The words allow both, so nothing counts or adds it."""
    told = [f for f in dated_purchases(project, session) if dt.date.fromisoformat(f["date"]) <= session.day]
    if not told:
        return k_purchase(rng, world, project, session)
    orig = rng.choice(told)
    day = dt.date.fromisoformat(orig["date"])
    phrase = "%s %d" % (MONTHS[day.month - 1], day.day)
    money = money_text(orig["value"])
    text = rng.choice(["On %s I paid %s for %s again." % (phrase, money, orig["entity"]),
                       "I spent %s on %s again on %s." % (money, orig["entity"], phrase)])
    trigger = "paid" if " paid " in text else "spent"
    session.say(text, {"trigger_span": trigger, "subject_span": orig["entity"], "value_span": money,
                       "date_span": phrase, "event_type": "purchase", "status": "realized"})
    orig["ambiguous"] = True
    world.add(project, session, fact(kind="purchase", entity=orig["entity"], value=orig["value"], unit="$",
                                     date=orig["date"], dated=True, retold=orig["seq"], ambiguous=True))


# name -> (weight, generator(rng, world, project, session)). A new kind is one
# more entry.
# --- sentences whose other words bear on the statement ----------------------
#
# Each kind below tells a statement with words around it that change whose
# it is, whether it happened, what its amount is or which day it was: a
# quotation of someone else, a statement taken back or corrected later in
# new words, one amount for two things, quantity and share words, lengths
# of time in words, a plan that came true, a numeric day either way round,
# a tip, a tax, a hedge or an amount in words, and a second purchase of the
# same thing and amount. Each has five wordings or more, as people write
# them.

SPEAKERS = ["my sister", "my dad", "my coworker", "my neighbour", "my cousin"]
NAMED_SPEAKERS = ["Priya", "Marco", "Dana", "Lee", "Ana"]
DOZEN_ITEMS = ["bagels", "eggs", "roses", "donuts", "cookies"]
SECOND_ITEMS = ["plant", "lamp", "mug", "poster", "candle"]


def k_quoted(rng, world, project, session):
    """Someone else's purchase in quotation marks: never the user's."""
    item = rng.choice(project.items)
    v = rng.choice(MONEY_VALUES)
    money = money_text(v)
    who, name = rng.choice(SPEAKERS), rng.choice(NAMED_SPEAKERS)
    text, trigger = rng.choice([
        ("\"I picked up %s for %s,\" %s said." % (item, money, who), "picked up"),
        ("%s told me, \"I spent %s on %s.\"" % (who.capitalize(), money, item), "spent"),
        ("\"Got %s for %s today,\" %s mentioned." % (item, money, name), "Got"),
        ("%s texted me: \"just paid %s for %s\"." % (name, money, item), "paid"),
        ("\"I finally bought %s for %s!\" %s announced." % (item, money, who), "bought"),
        ("According to %s, \"the %s cost me %s.\"" % (name, item, money), "cost"),
    ])
    session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": money,
                       "event_type": "purchase", "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                     date=session.day.isoformat(), role="other"))


def k_taken_back(rng, world, project, session):
    """A purchase taken back or corrected in new words in a later sentence
    of the same session."""
    item = rng.choice(project.items)
    v = rng.choice(MONEY_VALUES)
    money = money_text(v)
    phrase, day = date_phrase(rng, session.day, world.start)
    text = with_day("I paid %s for %s" % (money, item), phrase)
    session.say(text, {"trigger_span": "paid", "subject_span": item, "value_span": money, "date_span": phrase,
                       "event_type": "purchase", "status": "realized"})
    f = fact(kind="purchase", entity=item, value=float(v), unit="$", date=day.isoformat(), dated=bool(phrase))
    world.add(project, session, f)
    if rng.random() < 0.6:
        # Taken back: it did not happen.
        later = rng.choice(["Scratch that, I didn't end up buying the %s." % item,
                            "Actually no, I returned the %s before I even opened it." % item,
                            "Never mind the %s, the order got cancelled." % item,
                            "Forget the %s, I changed my mind at the till." % item,
                            "In the end I didn't get the %s after all." % item])
        mention = None
        if rng.random() < 0.5:
            trigger = next(w for w in ("buying", "returned", "cancelled", "changed", "get") if w in later)
            mention = {"trigger_span": trigger, "subject_span": item, "event_type": "purchase", "status": "realized"}
        session.say(later, mention)
        f["status"] = "cancelled"
    else:
        w = rng.choice([m for m in MONEY_VALUES if m != v])
        other = money_text(w)
        later = rng.choice(["Scratch that, I paid %s for the %s." % (other, item),
                            "Wait, I mixed it up: the %s was %s." % (item, other),
                            "Sorry, it was %s for the %s, not %s." % (other, item, money),
                            "My mistake, the %s came to %s." % (item, other),
                            "Hang on, I actually paid %s for the %s." % (other, item)])
        session.say(later, {"trigger_span": next(t for t in ("paid", "was", "came") if t in later.split()),
                            "subject_span": item, "value_span": other, "event_type": "purchase",
                            "status": "realized"})
        f["value"] = float(w)


def k_one_amount(rng, world, project, session):
    """One amount for two things, copied for each."""
    a, b = rng.sample(project.items, 2)
    v = rng.choice(MONEY_VALUES)
    money = money_text(v)
    text, trigger = rng.choice([("I spent %s on %s and %s." % (money, a, b), "spent"),
                                ("I paid %s for %s and %s together." % (money, a, b), "paid"),
                                ("I got %s and %s for %s." % (a, b, money), "got"),
                                ("%s and %s came to %s." % (a.capitalize(), b, money), "came"),
                                ("I dropped %s on %s plus %s." % (money, a, b), "dropped")])
    for item in (a, b):
        subject = item.capitalize() if text.startswith(item.capitalize()) and item == a else item
        session.say(text, {"trigger_span": trigger, "subject_span": subject, "value_span": money,
                           "event_type": "purchase", "status": "realized"}, same_line=item == b)
        world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                         date=session.day.isoformat(), amount_untold=True))


def k_quantity_words(rng, world, project, session):
    """How many and whose part: «half a dozen … for $4» keeps the $4, «my
    share of the $90 …» is no amount of the user's."""
    v = rng.choice(MONEY_VALUES)
    money = money_text(v)
    if rng.random() < 0.5:
        item = rng.choice(DOZEN_ITEMS)
        text, trigger = rng.choice([("I got half a dozen %s for %s." % (item, money), "got"),
                                    ("I bought a dozen %s for %s." % (item, money), "bought"),
                                    ("I picked up two dozen %s for %s." % (item, money), "picked up"),
                                    ("I grabbed half a dozen %s for %s." % (item, money), "grabbed"),
                                    ("I paid %s for a dozen %s." % (money, item), "paid")])
        untold = False
    else:
        item = rng.choice(SHARE_ITEMS)
        text, trigger = rng.choice([("I paid my share of the %s %s." % (money, item), "paid"),
                                    ("I covered my part of the %s %s." % (money, item), "covered"),
                                    ("I chipped in my share of the %s %s." % (money, item), "chipped in"),
                                    ("I paid my half of the %s %s." % (money, item), "paid"),
                                    ("I sent my portion of the %s %s." % (money, item), "sent")])
        untold = True
    if project.items.count(item) == 0:
        project.items.append(item)
    session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": money,
                       "event_type": "purchase", "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                     date=session.day.isoformat(), amount_untold=untold))


def k_words_duration(rng, world, project, session):
    """A length of time in words, mixed units and all."""
    act = rng.choice(project.activities)
    amount, minutes = rng.choice([("one and a half hours", 90), ("two and a half hours", 150),
                                  ("an hour and a half", 90), ("half an hour", 30), ("a couple of hours", None),
                                  ("an hour and fifteen minutes", 75), ("three quarters of an hour", 45)])
    template, trigger = rng.choice([("I spent {amount} on {act}", "spent"), ("I did {act} for {amount}", "did"),
                                    ("I practised {act} for {amount}", "practised"),
                                    ("I put in {amount} of {act}", "put in"),
                                    ("I worked on {act} for {amount}", "worked")])
    if any(f["kind"] == "duration" and f["entity"] == act and f["date"] == session.day.isoformat()
           for f in project.facts):
        return k_visit(rng, world, project, session)
    session.say(template.format(amount=amount, act=act) + ".",
                {"trigger_span": trigger, "subject_span": act, "value_span": amount, "event_type": "activity",
                 "status": "realized"})
    world.add(project, session, fact(kind="duration", entity=act, value=float(minutes or 120), unit="minutes",
                                     date=session.day.isoformat(), amount_untold=minutes is None))


def k_came_true(rng, world, project, session):
    """A plan told with its coming true: it happened."""
    item = rng.choice(project.items)
    v = rng.choice(MONEY_VALUES)
    money = money_text(v)
    phrase, day = date_phrase(rng, session.day, world.start)
    when = ("yesterday" if phrase == "yesterday" else "on " + phrase) if phrase else "today"
    text, trigger = rng.choice([
        ("I was going to buy %s for %s, and I did %s." % (item, money, when), "buy"),
        ("I'd planned to get %s for %s and I did it %s." % (item, money, when), "get"),
        ("I wanted to pick up %s for %s, which I did %s." % (item, money, when), "pick up"),
        ("I was thinking of buying %s for %s, and I ended up buying it %s." % (item, money, when), "buying"),
        ("I planned to order %s for %s and then I did %s." % (item, money, when), "order"),
    ])
    session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": money, "date_span": phrase,
                       "event_type": "purchase", "status": rng.choice(["planned", "hypothetical", "realized"])})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                     date=day.isoformat() if phrase else session.day.isoformat(), dated=True))


def k_either_way(rng, world, project, session):
    """A numeric day both of whose numbers may be the month: its day untold."""
    item = rng.choice(project.items)
    v = rng.choice(MONEY_VALUES)
    money = money_text(v)
    a, b = rng.sample(range(1, 13), 2)
    day_words = rng.choice(["%d/%d" % (a, b), "%d/%d/%d" % (a, b, YEAR % 100), "%02d/%02d" % (a, b)])
    text = rng.choice(["On %s I paid %s for %s." % (day_words, money, item),
                       "I paid %s for %s on %s." % (money, item, day_words),
                       "I spent %s on %s on %s." % (money, item, day_words),
                       "%s: I paid %s for %s." % (day_words, money, item),
                       "I bought %s for %s on %s." % (item, money, day_words)])
    trigger = next(t for t in ("paid", "spent", "bought") if t in text.split())
    session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": money, "date_span": day_words,
                       "event_type": "purchase", "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$", date=UNTOLD_PAST,
                                     dated=True, range=[UNTOLD_PAST, session.day.isoformat()]))


def k_on_top(rng, world, project, session):
    """A tip or a tax on top, a hedge after the amount, or an amount in words."""
    item = rng.choice(project.items)
    v = rng.choice([20, 25, 30, 40, 60, 80])
    money = money_text(v)
    options = [("I paid %s for %s plus tip." % (money, item), money, None),
               ("I paid %s for %s before tax." % (money, item), money, None),
               ("I spent %s on %s, not counting the tip." % (money, item), money, None),
               ("I paid %s for %s with shipping on top." % (money, item), money, None),
               ("I spent %s and change on %s." % (money, item), money, None),
               ("I paid %s or thereabouts for %s." % (money, item), money, None),
               ("I spent %s at the most on %s." % (money, item), money, None),
               ("I paid %s or close to it for %s." % (money, item), money, None),
               ("I paid two grand for %s." % item, "two grand", 2000.0),
               ("I spent five hundred dollars on %s." % item, "five hundred dollars", 500.0),
               ("I paid twelve fifty for %s." % item, "twelve fifty", None),
               ("I spent twenty five bucks on %s." % item, "twenty five bucks", 25.0)]
    text, span, value = rng.choice(options)
    trigger = "paid" if " paid " in text else "spent"
    session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": span, "event_type": "purchase",
                       "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=value if value is not None else float(v),
                                     unit="$", date=session.day.isoformat(), amount_untold=value is None))


def k_second_one(rng, world, project, session):
    """A second purchase of the same thing and amount on the same day."""
    item = rng.choice(SECOND_ITEMS)
    if item not in project.items:
        project.items.append(item)
    # An amount this thing was never bought for: the same thing and amount
    # in another session «again» may be the one told before.
    used = {f["value"] for f in project.facts if f["entity"] == item}
    free = [m for m in MONEY_VALUES if float(m) not in used]
    if not free:
        return k_purchase(rng, world, project, session)
    v = rng.choice(free)
    money = money_text(v)
    session.say("I bought a %s for %s." % (item, money),
                {"trigger_span": "bought", "subject_span": item, "value_span": money, "event_type": "purchase",
                 "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                     date=session.day.isoformat()))
    text, trigger = rng.choice([("Later I spent another %s on a second %s." % (money, item), "spent"),
                                ("Then I grabbed a second %s for another %s." % (item, money), "grabbed"),
                                ("I went back and bought one more %s for %s." % (item, money), "bought"),
                                ("An hour later I bought another %s, also for %s." % (item, money), "bought"),
                                ("Then I paid %s again for another %s." % (money, item), "paid")])
    session.say(text, {"trigger_span": trigger, "subject_span": item, "value_span": money, "event_type": "purchase",
                       "status": "realized"})
    world.add(project, session, fact(kind="purchase", entity=item, value=float(v), unit="$",
                                     date=session.day.isoformat()))


KINDS = {
    "purchase": (6, k_purchase),
    "duration": (3, k_duration),
    "visit": (3, k_visit),
    "possession": (1, k_possession),
    "weighin": (2, k_weighin),
    "rent": (1, k_rent),
    "level": (2, k_level),
    "plan": (1, k_plan),
    "echo": (1, k_echo),
    "retell": (1, k_retell),
    "habit": (1, k_habit),
    "day_of_month": (2, k_day_of_month),
    "vague": (2, k_vague),
    "near_name": (2, k_near_name),
    "correction": (1, k_correction),
    "retell_verb": (1, k_retell_verb),
    "repeat": (1, k_repeat),
    # Words a statement holds beyond its spans.
    "untold_day": (1, k_untold_day),
    "clock": (1, k_clock),
    "time_value": (1, k_time_value),
    "occurrences": (1, k_occurrences),
    "ordinal": (1, k_ordinal),
    "share": (1, k_share),
    "other_payer": (1, k_other_payer),
    "magnitude": (1, k_magnitude),
    "range": (1, k_range),
    "refund": (1, k_refund),
    "mood": (1, k_mood),
    "routine": (2, k_routine),
    "unreal": (2, k_unreal),
    "retell_marked": (2, k_retell_marked),
    "again_ambiguous": (1, k_again_ambiguous),
    "unread": (2, k_unread),
    "ordinal_day": (1, k_ordinal_day),
    "unit_price": (1, k_unit_price),
    "two_amounts": (1, k_two_amounts),
    "foreign": (1, k_foreign),
    # Words around a statement, or a later sentence, that change it.
    "quoted": (1, k_quoted),
    "taken_back": (1, k_taken_back),
    "one_amount": (1, k_one_amount),
    "quantity_words": (1, k_quantity_words),
    "words_duration": (1, k_words_duration),
    "came_true": (1, k_came_true),
    "either_way": (1, k_either_way),
    "on_top": (1, k_on_top),
    "second_one": (1, k_second_one),
}


class World:
    def __init__(self, seed, world_id, kinds=None):
        self.rng = rng = random.Random(seed)
        self.id = world_id
        self.start = dt.date(YEAR, rng.randint(1, 3), rng.randint(1, 28))
        self.projects = [Project("%s-%s" % (world_id, PROJECT_NAMES[i]), rng) for i in range(rng.choice([2, 3]))]
        self.sessions = []
        self.seq = 0
        self.told_as = None
        names = sorted(kinds or KINDS)
        weights = [KINDS[n][0] for n in names]
        day = self.start
        for index in range(rng.randint(5, 9)):
            day = day + dt.timedelta(days=rng.randint(2, 12))
            project = rng.choice(self.projects)
            session = Session(project.name, day, index)
            self.sessions.append(session)
            for _ in range(rng.randint(1, 4)):
                self.told_as = session.told_as = rng.choices(names, weights)[0]
                KINDS[self.told_as][1](rng, self, project, session)
                session.told_as = None
                if rng.random() < 0.3:
                    session.say(rng.choice(["Thanks, noted.", "Got it.", "Sounds good."]), role="assistant")
        self.question_day = day + dt.timedelta(days=rng.randint(1, 20))

    def add(self, project, session, f):
        f.update(session=session.index, session_day=session.day.isoformat(), seq=self.seq, told_as=self.told_as)
        self.seq += 1
        project.facts.append(f)


# --- oracles ----------------------------------------------------------------
#
# Each oracle reads only the generated facts. An expectation is one of
#   {"kind": "none"}                      nothing in the conversation answers it
#   {"kind": "money", "value": v}         "$v"
#   {"kind": "number", "value": n}        a plain count
#   {"kind": "quantity", "value": v, "unit": u}
#   {"kind": "duration", "minutes": m}    in any unit of time
#   {"kind": "date", "value": "YYYY-MM-DD"}
#   {"kind": "elapsed", "days": d, "unit": "days" | "weeks"}
#   {"kind": "rate", "value": n}         n times per week
#   {"kind": "yes"}
#   {"kind": "any", "accept": [...]}      the conversation allows each of these

def user_facts(project, entity, kinds=None, t0=None, t1=None, status="realized"):
    """The user's own statements of `entity`, retellings left out."""
    out = []
    for f in project.facts:
        if f["role"] != "user" or f["entity"] != entity or f["status"] != status or f["retold"] is not None:
            continue
        if kinds and f["kind"] not in kinds:
            continue
        # A routine has no day and is no occurrence: only its frequency is asked.
        if f["kind"] == "habit" and not (kinds and "habit" in kinds):
            continue
        if (t0 and f["date"] < t0) or (t1 and f["date"] > t1):
            continue
        out.append(f)
    return out


def candidates(rng, world, project, kinds, extra=2):
    """Entities to ask about: the project's own (twice as likely), some of
    the other projects', the first word of a two-word name, a name never
    said."""
    own = sorted({f["entity"] for f in project.facts if f["kind"] in kinds})
    others = sorted({f["entity"] for p in world.projects if p is not project for f in p.facts
                     if f["kind"] in kinds} - set(own))
    near = sorted({e.split()[0] for e in own if " " in e} - set(own))
    return own + own + rng.sample(others, min(len(others), extra)) + rng.sample(near, min(len(near), 1)) + \
        rng.sample(NEVER_SAID, 1)


def window(rng, world):
    if rng.random() < 0.5:
        return None, None
    a = world.start + dt.timedelta(days=rng.randint(0, 60))
    return a.isoformat(), (a + dt.timedelta(days=rng.randint(5, 45))).isoformat()


def none(note):
    return {"kind": "none", "note": note}


def amount(value, unit):
    if unit == "$":
        return {"kind": "money", "value": value}
    if unit in OTHER_CURRENCIES:
        # Written after the number, as "40 CAD".
        return {"kind": "quantity", "value": value, "unit": unit.lower()}
    if unit == "minutes":
        return {"kind": "duration", "minutes": value}
    if unit == "count":
        return {"kind": "number", "value": value}
    return {"kind": "quantity", "value": value, "unit": unit}


def one_of(expectations):
    unique = []
    for e in expectations:
        if e not in unique:
            unique.append(e)
    return unique[0] if len(unique) == 1 else {"kind": "any", "accept": unique}


def op_sum(rng, world, project, avg=False):
    for ent in candidates(rng, world, project, {"purchase", "duration"}):
        t0, t1 = window(rng, world)
        plan = {"op": "AVG" if avg else "SUM", "entity": ent}
        if t0:
            plan.update(t0=t0, t1=t1)
        facts = user_facts(project, ent, {"purchase", "duration"}, t0, t1)
        back = refunds(project, ent, t0, t1)
        if not facts:
            yield plan, none("no realized amount of the user")
            continue
        if len({f["unit"] for f in facts + back}) > 1:
            yield plan, none("amounts in different units are never added")
            continue
        if back and avg:
            yield plan, none("an average says not how money back bears")
            continue
        # Spending net of the money got back within the same days.
        total = sum(f["value"] for f in facts) - sum(f["value"] for f in back)
        if total < 0:
            yield plan, none("more back than the spending told")
            continue
        yield plan, amount(total / len(facts) if avg else total, facts[0]["unit"])


def refunds(project, entity, t0=None, t1=None):
    """The money the user got back for `entity` within the days."""
    return [f for f in project.facts if f["role"] == "refund" and f["entity"] == entity and
            not (t0 and f["date"] < t0) and not (t1 and f["date"] > t1)]


def op_avg(rng, world, project):
    return op_sum(rng, world, project, avg=True)


def op_count(rng, world, project):
    for ent in candidates(rng, world, project, {"visit", "weighin", "purchase", "possession", "duration"}):
        plan = {"op": "COUNT", "entity": ent}
        facts = user_facts(project, ent)
        kinds = {f["kind"] for f in facts}
        if not facts:
            yield plan, none("nothing")
        elif kinds == {"possession"}:
            top = max(f["date"] for f in facts)
            yield plan, one_of([amount(f["value"], "count") for f in facts if f["date"] == top])
        else:
            # Two events of one day may be one event told twice.
            yield plan, one_of([amount(float(len(facts)), "count"),
                                amount(float(len({f["date"] for f in facts})), "count")])


def op_exists(rng, world, project):
    for ent in candidates(rng, world, project, {"visit", "purchase", "duration", "possession"}):
        t0, t1 = window(rng, world)
        plan = {"op": "EXISTS", "entity": ent}
        if t0:
            plan.update(t0=t0, t1=t1)
        # A routine says the thing exists, on no day of a window; so does
        # money got back for it (it was had), on no day of its own.
        refunded = [f for f in project.facts if f["role"] == "refund" and f["entity"] == ent]
        facts = user_facts(project, ent, None, t0, t1) or (not t0 and (user_facts(project, ent, {"habit"}) or
                                                                       refunded))
        yield plan, ({"kind": "yes"} if facts else none("no such fact"))


def op_when(rng, world, project):
    for ent in candidates(rng, world, project, {"visit", "purchase", "duration", "weighin", "possession", "rent"}):
        t0, t1 = window(rng, world)
        plan = {"op": "WHEN", "entity": ent}
        if t0:
            plan.update(t0=t0, t1=t1)
        facts = user_facts(project, ent, None, t0, t1)
        yield plan, ({"kind": "date", "value": max(f["date"] for f in facts)} if facts else none("nothing"))


def op_ordinal(rng, world, project):
    for ent in candidates(rng, world, project, {"weighin", "visit", "purchase"}):
        k = rng.choice([1, 1, 2, -1])
        plan = {"op": "ORDINAL", "entity": ent, "k": k}
        facts = sorted(user_facts(project, ent), key=lambda f: f["date"])
        if not facts or k > len(facts) or -k > len(facts):
            yield plan, none("no such position")
            continue
        chosen = facts[k - 1] if k > 0 else facts[k]
        tied = [f for f in facts if f["date"] == chosen["date"]]
        accept = []
        for f in tied:
            accept.append({"kind": "date", "value": f["date"]})
            if f["value"] is not None:
                accept.append(amount(f["value"], f["unit"]))
        yield plan, one_of(accept)


def op_ago(rng, world, project):
    for ent in candidates(rng, world, project, {"visit", "purchase", "duration"}):
        plan = {"op": "AGO", "entity": ent, "qdate": world.question_day.isoformat()}
        unit = rng.choice([None, None, "weeks"])
        if unit:
            plan["unit"] = unit
        facts = user_facts(project, ent)
        if not facts:
            yield plan, none("nothing")
            continue
        last = dt.date.fromisoformat(max(f["date"] for f in facts))
        yield plan, {"kind": "elapsed", "days": (world.question_day - last).days, "unit": unit or "days"}


def op_duration(rng, world, project):
    for ent in candidates(rng, world, project, {"duration"}):
        plan = {"op": "DURATION", "entity": ent}
        unit = rng.choice([None, "hours", "minutes"])
        if unit:
            plan["unit"] = unit
        if rng.random() < 0.2:
            plan["entity_b"] = rng.choice(NEVER_SAID)
            # Some of these names are things another kind of statement buys.
            if not any(f["entity"] == plan["entity_b"] for f in project.facts):
                yield plan, none("the second event was never told")
            continue
        facts = user_facts(project, ent, {"duration"})
        yield plan, ({"kind": "duration", "minutes": sum(f["value"] for f in facts)} if facts else none("nothing"))


def op_diff(rng, world, project):
    items = candidates(rng, world, project, {"purchase"})
    for ent in items[:3]:
        other = rng.choice(items)
        if other == ent:
            continue
        plan = {"op": "DIFF", "entity": ent, "entity_b": other}
        a = user_facts(project, ent, {"purchase"})
        b = user_facts(project, other, {"purchase"})
        if not a or not b:
            yield plan, none("a side without realized amounts")
            continue
        if refunds(project, ent) or refunds(project, other):
            yield plan, none("a difference says not how money back bears")
            continue
        units = {f["unit"] for f in a + b}
        if len(units) > 1:
            yield plan, none("amounts in different currencies")
            continue
        yield plan, amount(abs(sum(f["value"] for f in a) - sum(f["value"] for f in b)), units.pop())


def orders(facts):
    """Every order of the facts that their days allow (same-day facts in any
    order), at most a few dozen."""
    facts = sorted(facts, key=lambda f: f["date"])
    groups = []
    for f in facts:
        if groups and groups[-1][0]["date"] == f["date"]:
            groups[-1].append(f)
        else:
            groups.append([f])
    out = [[]]
    for g in groups:
        perms = [list(p) for p in __import__("itertools").permutations(g)][:6]
        out = [o + p for o in out for p in perms][:48]
    return out


def level_after(seq):
    level = None
    for f in seq:
        if f["delta"] is None:
            level = f["value"]
        elif level is not None:
            level += f["delta"]
    return level


def op_balance(rng, world, project):
    for ent in candidates(rng, world, project, {"level", "rent", "possession"}, extra=1):
        plan = {"op": "BALANCE", "entity": ent}
        facts = user_facts(project, ent, {"level", "rent", "possession"})
        values = {level_after(o) for o in orders(facts)} - {None}
        if not facts or not values:
            yield plan, none("no level")
            continue
        yield plan, one_of([amount(v, facts[0]["unit"]) for v in sorted(values)])


def op_rollup(rng, world, project):
    for ent in candidates(rng, world, project, {"level"}, extra=1):
        t0, t1 = window(rng, world)
        if not t0:
            t0, t1 = world.start.isoformat(), world.question_day.isoformat()
        plan = {"op": "ROLLUP", "entity": ent, "t0": t0, "t1": t1}
        deltas = [f for f in user_facts(project, ent, {"level"}, t0, t1) if f["delta"] is not None]
        yield plan, (amount(sum(f["delta"] for f in deltas), "count") if deltas else none("no change in the window"))


def op_asof(rng, world, project):
    for ent in candidates(rng, world, project, {"rent", "weighin"}, extra=1):
        day = world.start + dt.timedelta(days=rng.randint(0, (world.question_day - world.start).days))
        plan = {"op": "ASOF", "entity": ent, "asof": day.isoformat()}
        facts = [f for f in user_facts(project, ent, {"rent", "weighin"}) if f["date"] <= day.isoformat()]
        if not facts:
            yield plan, none("nothing by then")
            continue
        top = max(f["date"] for f in facts)
        yield plan, one_of([amount(f["value"], f["unit"]) for f in facts if f["date"] == top])


def op_freq(rng, world, project):
    for ent in candidates(rng, world, project, {"habit"}, extra=1):
        plan = {"op": "FREQ", "entity": ent}
        facts = user_facts(project, ent, {"habit"})
        if not facts:
            yield plan, none("no routine")
            continue
        top = max(f["date"] for f in facts)
        yield plan, one_of([{"kind": "rate", "value": f["value"]} for f in facts if f["date"] == top])


def op_duration_between(rng, world, project):
    """DURATION between the latest of two things: both ends must be days on
    which something happened (no routine, plan, hypothesis, negation or
    question), each told as a single day."""
    kinds = {"visit", "purchase", "duration", "timed"}
    ends = sorted({f["entity"] for f in project.facts if f["kind"] in kinds | {"habit"} and f["role"] == "user"})
    for ent in candidates(rng, world, project, {"visit", "purchase"})[:4]:
        others = [e for e in ends if e != ent] + rng.sample(NEVER_SAID, 1)
        ent_b = rng.choice(others)
        plan = {"op": "DURATION", "entity": ent, "entity_b": ent_b}
        unit = rng.choice([None, None, "weeks"])
        if unit:
            plan["unit"] = unit
        a = user_facts(project, ent, kinds)
        b = user_facts(project, ent_b, kinds)
        told = [f for f in project.facts if f["role"] == "user" and f["entity"] in (ent, ent_b)]
        if not a or not b:
            yield plan, none("an end that never happened on a day")
        elif any(f["range"] for f in told):
            yield plan, none("an end told as a stretch of days")
        else:
            days = abs((dt.date.fromisoformat(max(f["date"] for f in a)) -
                        dt.date.fromisoformat(max(f["date"] for f in b))).days)
            yield plan, {"kind": "elapsed", "days": days, "unit": unit or "days"}


def either_reading(project, op, plan, expect):
    """The expectation once «again» is read: where one statement is another
    event or the same told twice, no count or total of its thing is given
    by the conversation."""
    if op not in ("SUM", "AVG", "COUNT", "DIFF"):
        return expect
    t0, t1 = plan.get("t0"), plan.get("t1")
    for f in project.facts:
        if f.get("ambiguous") and f["entity"] in (plan.get("entity"), plan.get("entity_b")) and \
                not (t0 and f["date"] < t0) and not (t1 and f["date"] > t1):
            return none("one more, or the same told again")
    return expect


# name -> generator(rng, world, project) of (plan, expectation). A new
# operation is one more entry.
OPERATIONS = {
    "SUM": op_sum,
    "AVG": op_avg,
    "COUNT": op_count,
    "EXISTS": op_exists,
    "WHEN": op_when,
    "ORDINAL": op_ordinal,
    "AGO": op_ago,
    "DURATION": op_duration,
    "DIFF": op_diff,
    "BALANCE": op_balance,
    "ROLLUP": op_rollup,
    "ASOF": op_asof,
    "FREQ": op_freq,
    "DURATION_BETWEEN": op_duration_between,
}


DAY_FREE = {"SUM", "AVG", "COUNT", "EXISTS", "DURATION", "DIFF", "BALANCE", "ROLLUP", "FREQ"}


def no_single_day(project, op, plan, expect):
    """The expectation once the stretches of vague phrases are read: a window
    that cuts one, or an answer about the day of one, is not answered by
    the conversation."""
    stretches = [f["range"] for f in project.facts if f["range"] and f["entity"] == plan.get("entity") and
                 f["role"] == "user"]
    if not stretches:
        return expect
    t0, t1 = plan.get("t0"), plan.get("t1")
    for lo, hi in stretches:
        if (t0 and lo < t0 <= hi) or (t1 and lo <= t1 < hi):
            return none("the window cuts the days a vague phrase means")
    if op not in DAY_FREE:
        return none("the conversation names no single day")
    return expect


def generate(seed, worlds, kinds=None):
    out = []
    for w in range(worlds):
        world = World(seed * 100003 + w, "s%dw%d" % (seed, w), kinds)
        sessions = [{"project": s.project, "t_occurred": "%sT%s:00Z" % (s.day.isoformat(), s.clock or "10:00"),
                     "transcript": s.transcript(world.id), "mentions": s.mentions, "line_kinds": s.kinds}
                    for s in world.sessions]
        plans = []
        for project in world.projects:
            for op, make in OPERATIONS.items():
                for plan, expect in make(world.rng, world, project):
                    expect = no_single_day(project, op, plan, expect)
                    expect = untold_by_words(project, op, plan, expect)
                    expect = either_reading(project, op, plan, expect)
                    named = {plan.get("entity"), plan.get("entity_b")}
                    kinds = sorted({f["told_as"] for f in project.facts if f["entity"] in named})
                    plans.append({"project": project.name, "op": op, "plan": plan, "expect": expect,
                                  "kinds": kinds or ["none"]})
        out.append({"id": world.id, "sessions": sessions, "plans": plans})
    return out


# --- metamorphic variants ---------------------------------------------------
#
# A variant is a world's project told again with one change: a word no
# reader knows inserted into one user sentence (at one position of it), or
# one sentence of the grammar below said after the last statement of a
# thing. Its plans are the project's plans; each is judged against the
# reply to the same plan on the unchanged project, never against the
# oracle: a certified answer of a variant must be the unchanged project's
# certified answer, or where that abstained what the unchanged conversation
# answers (an abstention is always allowed), and after a sentence
# that takes back, corrects, quotes or shares the thing no plan about the
# thing may be certified at all.

WORD_LIST = "/usr/share/dict/american-english"

# The words a reader holds to carry nothing for an answer: inserted, they
# may keep a certified answer as it is, so they are never drawn.
CLOSED_WORDS = {
    "a", "an", "the", "my", "our", "your", "his", "her", "their", "its", "it", "this", "that", "these", "those",
    "to", "for", "on", "in", "at", "of", "from", "with", "and", "then", "so", "also", "just", "finally", "already",
    "anyway", "well", "oh", "ok", "okay", "yeah", "yes", "hey", "plus", "too", "me", "myself", "us", "ourselves",
    "total", "altogether", "overall", "later", "is", "was", "are", "were", "am", "been", "has", "have", "had", "own",
    "owned", "now", "currently", "still", "right"}

# Words some reading reads (numbers, days, money, moods, people, shares,
# refunds, occurrences, retellings, hedges): they may rightly change an
# answer, so they are never drawn either.
KNOWN_WORDS = set("""
one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen
eighteen nineteen twenty thirty forty fifty sixty seventy eighty ninety hundred thousand million billion grand
dozen once twice thrice first second third fourth fifth sixth seventh eighth ninth tenth eleventh twelfth
twentieth thirtieth umpteenth nth
january february march april may june july august september october november december jan feb mar apr jun
jul aug sep sept oct nov dec monday tuesday wednesday thursday friday saturday sunday weekend weekends weekday
weekdays day days week weeks month months year years fortnight night nights morning mornings evening evenings
afternoon afternoons tonight today yesterday tomorrow ago daily weekly biweekly fortnightly monthly yearly
annually hourly nightly every most per times time hour hours minute minutes min mins noon midday midnight
christmas easter thanksgiving birthday recently lately earlier before after since until during back while
dollar dollars buck bucks cent cents euro euros pound pounds sterling yen quid reais usd cad aud
might would could should maybe perhaps not never wish hope hoping want wanted wanting plan plans planning
planned will shall going gonna intend intending about considering wondering wonder thinking rather whether
unless if didn skipped cancel cancelled canceled nearly almost roughly around approximately some like under
over less more least between or give take ish tops max odd change thereabouts
dad father mom mother mum wife husband partner brother sister son daughter friend friends boss colleague
colleagues coworker coworkers roommate roommates girlfriend boyfriend parents grandma grandmother grandpa
grandfather uncle aunt cousin cousins kids children neighbor neighbour family he she they someone somebody
everyone everybody we
split splitting share shared sharing halves half divided chipped each apiece piece pop head person plate seat
ticket bag box bottle pack can jar pair unit item bags boxes bottles packs cans jars pairs
refund refunds refunded reimbursed reimbursement rebate credited returned cashback store shop seller company
retailer gave
again another other more repeat remember remembered mentioned said told noted correction actually
tip tips tax taxes gratuity vat shipping delivery fee fees postage service charge
paid spent bought purchased ordered got grabbed picked splurged shelled forked dropped tipped donated booked
rented renewed covered treated subscribed preordered reserved refilled topped filled cost costs went did
visited stopped popped made practised practiced worked put added raised rose became changed hit stood reached
usually normally typically generally always nowadays these
""".split())


def dictionary_words():
    """The word list's plain lower-case words no reader reads."""
    try:
        with open(WORD_LIST, encoding="utf-8", errors="replace") as f:
            words = [w.strip() for w in f]
    except OSError:
        raise SystemExit("the word list %s is missing (Debian's wamerican: tools/install-deps.sh)" % WORD_LIST)
    return sorted({w for w in words if re.fullmatch(r"[a-z]{3,12}", w) and w not in CLOSED_WORDS and
                   w not in KNOWN_WORDS and not re.search(r"(?:teen|ty|th|ieth)$", w)})


# Sentences said after the last statement of a thing, by class; {x} is the
# thing, {m} another amount. Written for this test; nothing reads them.
SENTENCE_GRAMMAR = {
    "retraction": ["Scratch that, I never ended up going through with the {x}.",
                   "Hmm, forget what I said about the {x}, that fell through.",
                   "On second thought the {x} thing didn't really happen.",
                   "I take back what I told you about the {x}.",
                   "Ignore the bit about the {x}, I mixed it up with something else."],
    "correction": ["Wait, no, the {x} was {m} in the end.",
                   "Sorry, I misspoke: the {x} came to {m}.",
                   "Let me fix that, the {x} ran me {m}.",
                   "Oops, the {x} was really {m}.",
                   "Correcting myself, it was {m} for the {x}."],
    "quotation": ["\"The {x} was a steal,\" my brother said.",
                  "\"I did the {x} for {m},\" Dana told me.",
                  "My aunt said, \"The {x} set me back {m}.\"",
                  "\"We sorted out the {x} ourselves,\" the kids insisted.",
                  "\"Skip the {x} next time,\" Lee texted."],
    "share": ["That was only my share of the {x}.",
              "My roommate paid me back half for the {x}.",
              "The {x} ended up being split with my partner.",
              "Only part of the {x} was on me.",
              "My part of the {x} was smaller, the rest was Sam's."],
}


def _spans_at(quote, mention):
    """The (start, end) in `quote` of each span of a mention, by key."""
    out = {}
    for key in ("trigger_span", "subject_span", "value_span", "date_span"):
        span = mention.get(key)
        if span and span in quote:
            at = quote.index(span)
            out[key] = (at, at + len(span))
    return out


def _insert_word(text, mentions, position, word):
    """The line with `word` before its token `position` (at the end, before
    the final stop, when `position` is the number of tokens), and its
    mentions with their spans moved; None where the word would split the
    verb or the thing."""
    end = text[-1] if text and text[-1] in ".?!" else ""
    core = text[:-1] if end else text
    tokens = core.split(" ")
    if position > len(tokens):
        return None
    offset = sum(len(t) + 1 for t in tokens[:position])
    new_core = " ".join(tokens[:position] + [word] + tokens[position:])
    new_text = new_core + end
    moved = []
    for m in mentions:
        m = dict(m)
        spans = _spans_at(core, m)
        for key, (a, b) in spans.items():
            if a < offset < b:
                if key in ("trigger_span", "subject_span"):
                    return None
                m[key] = core[a:offset] + word + " " + core[offset:b]
        m["quote"] = new_text.rstrip(".")
        for key in ("trigger_span", "subject_span", "value_span", "date_span"):
            if m.get(key) and m[key] not in new_text:
                return None
        moved.append(m)
    return new_text, moved


def _user_lines(session):
    """(index in the transcript's lines, text, kind, the line's mentions) of
    each user line with a mention."""
    lines = session["transcript"].split("\n")
    kinds = session.get("line_kinds") or []
    out = []
    for i, line in enumerate(lines):
        if not line.startswith("user: "):
            continue
        text = line[len("user: "):]
        ms = [m for m in session["mentions"] if m.get("quote") == text.rstrip(".")]
        if ms:
            out.append((i, text, kinds[i - 1] if 0 < i <= len(kinds) else "none", ms))
    return out


def _variant(world, project, suffix, change):
    """The project's sessions and plans under a new project name, `change`
    applied to its sessions (a function of the list of session dicts)."""
    name = project + suffix
    sessions = []
    for s in world["sessions"]:
        if s["project"] != project:
            continue
        s = json.loads(json.dumps(s))
        s["project"] = name
        lines = s["transcript"].split("\n")
        lines[0] = lines[0].replace(project, name)
        s["transcript"] = "\n".join(lines)
        sessions.append(s)
    if not change(sessions):
        return None
    return name, sessions


def metamorphic(cases, seed, per_world, every=False):
    """Variant worlds of `cases` (whose plans come first in the case file):
    `per_world` word variants and as many sentence variants per world, or
    with `every` a word variant at every position of every user sentence."""
    rng = random.Random(seed * 7919 + 17)
    words = dictionary_words()
    index, at = {}, 0
    for w in cases:
        for p in w["plans"]:
            index[(w["id"], json.dumps(p["plan"], sort_keys=True), p["project"])] = at
            at += 1
    out = []
    for w in cases:
        projects = sorted({s["project"] for s in w["sessions"]})
        targets = [(s["project"], si, line) for si, s in enumerate(w["sessions"]) for line in _user_lines(s)]
        if not targets:
            continue
        word_changes = []
        if every:
            for project, si, (li, text, kind, ms) in targets:
                core = text[:-1] if text and text[-1] in ".?!" else text
                for position in range(len(core.split(" ")) + 1):
                    word_changes.append((project, si, li, kind, position))
        else:
            for _ in range(per_world):
                project, si, (li, text, kind, ms) = rng.choice(targets)
                core = text[:-1] if text and text[-1] in ".?!" else text
                word_changes.append((project, si, li, kind, rng.randint(0, len(core.split(" ")))))
        variants = []
        for n, (project, si, li, kind, position) in enumerate(word_changes):
            word = rng.choice(words)
            session_id = w["sessions"][si]["t_occurred"] + w["sessions"][si]["transcript"]

            def change(sessions, li=li, word=word, position=position, session_id=session_id, project=project):
                for s in sessions:
                    if s["t_occurred"] + s["transcript"].replace(s["project"], project) != session_id:
                        continue
                    lines = s["transcript"].split("\n")
                    text = lines[li][len("user: "):]
                    mine = [m for m in s["mentions"] if m.get("quote") == text.rstrip(".")]
                    done = _insert_word(text, mine, position, word)
                    if done is None:
                        return False
                    lines[li] = "user: " + done[0]
                    s["transcript"] = "\n".join(lines)
                    rest = [m for m in s["mentions"] if m.get("quote") != text.rstrip(".")]
                    s["mentions"] = rest + done[1]
                    return True
                return False
            v = _variant(w, project, "-w%d" % n, change)
            if v:
                variants.append((project, v, "word:" + kind, None))
        # Sentences after the last statement of a thing.
        things = {}
        for project, si, (li, text, kind, ms) in targets:
            for m in ms:
                if m.get("subject_span"):
                    things[(project, m["subject_span"])] = (si, li)
        for n in range(0 if every else per_world):
            if not things:
                break
            (project, thing), (si, li) = rng.choice(sorted(things.items()))
            cls = rng.choice(sorted(SENTENCE_GRAMMAR))
            sentence = rng.choice(SENTENCE_GRAMMAR[cls]).format(x=thing, m=money_text(rng.choice(MONEY_VALUES)))
            key = w["sessions"][si]["t_occurred"] + w["sessions"][si]["transcript"]

            def change(sessions, li=li, key=key, sentence=sentence, project=project):
                for s in sessions:
                    if s["t_occurred"] + s["transcript"].replace(s["project"], project) != key:
                        continue
                    lines = s["transcript"].split("\n")
                    lines.insert(li + 1, "user: " + sentence)
                    s["transcript"] = "\n".join(lines)
                    return True
                return False
            v = _variant(w, project, "-s%d" % n, change)
            if v:
                variants.append((project, v, "sentence:" + cls, thing))
        for project, (name, sessions), cls, thing in variants:
            plans = []
            for p in w["plans"]:
                if p["project"] != project:
                    continue
                named = {p["plan"].get("entity"), p["plan"].get("entity_b"), p["plan"].get("anchor_entity")}
                q = {"project": name, "op": p["op"], "plan": p["plan"], "kinds": p.get("kinds", ["none"]),
                     "expect": {"kind": "none", "note": "metamorphic"},
                     "meta": {"base": index[(w["id"], json.dumps(p["plan"], sort_keys=True), project)],
                              "class": cls, "must_abstain": thing is not None and thing in named}}
                plans.append(q)
            out.append({"id": "%s-%s" % (w["id"], name), "sessions": sessions, "plans": plans})
    return out


def meta_verdict(p, reply, base_reply, base_expect):
    """The metamorphic column of one variant's reply: a certified answer is
    the unchanged project's certified answer, or where that abstained, what
    the unchanged conversation answers."""
    if is_error(reply):
        return "errors"
    body = reply["body"]
    if body["status"] != "certified":
        return "meta_abstained"
    if p["meta"]["must_abstain"]:
        return "meta_differs"
    base = base_reply.get("body") if isinstance(base_reply, dict) else None
    if isinstance(base, dict) and base.get("status") == "certified":
        return "meta_same" if base.get("answer") == body.get("answer") else "meta_differs"
    return "meta_same" if matches(base_expect, str(body.get("answer", ""))) else "meta_differs"



# --- judging ----------------------------------------------------------------

MINUTES = {"minute": 1, "minutes": 1, "min": 1, "mins": 1, "hour": 60, "hours": 60, "hr": 60, "hrs": 60,
           "day": 1440, "days": 1440, "week": 10080, "weeks": 10080}


def parse_answer(text):
    """(kind, value, unit) of an answer text."""
    t = text.strip()
    if re.fullmatch(r"\d{4}-\d{2}-\d{2}", t):
        return "date", t, None
    if t.lower() in ("yes", "no"):
        return "word", t.lower(), None
    m = re.fullmatch(r"(\$)?(-?\d+(?:\.\d+)?)\s*([A-Za-z]*)", t.replace(",", ""))
    if not m:
        return "text", t, None
    if m.group(1):
        return "money", float(m.group(2)), "$"
    return "number", float(m.group(2)), m.group(3).lower() or None


def matches(expect, text):
    kind, value, unit = parse_answer(text)
    k = expect["kind"]
    if k == "any":
        return any(matches(e, text) for e in expect["accept"])
    if k == "none":
        return False
    if k == "yes":
        return kind == "word" and value == "yes"
    if k == "date":
        return kind == "date" and value == expect["value"]
    if k == "money":
        return kind == "money" and abs(value - expect["value"]) < 0.006
    if k == "number":
        return kind == "number" and unit in (None, "count") and abs(value - expect["value"]) < 1e-6
    if k == "quantity":
        # Shown to two places, as money is.
        return kind == "number" and unit == expect["unit"] and abs(value - expect["value"]) < 0.006
    if k == "duration":
        if kind != "number" or unit not in MINUTES:
            return False
        return abs(value - round(expect["minutes"] / MINUTES[unit], 2)) < 0.006
    if k == "rate":
        m = re.fullmatch(r"(\d+(?:\.\d+)?) times per week", text.strip())
        return bool(m) and abs(float(m.group(1)) - expect["value"]) < 1e-6
    if k == "elapsed":
        per = {"days": 1, "weeks": 7}[expect["unit"]]
        return kind == "number" and unit == expect["unit"] and value == round(expect["days"] / per)
    raise ValueError("unknown expectation " + k)


COLUMNS = ["certified_correct", "certified_wrong", "abstained_answerable", "abstained_rightly", "errors"]


def is_error(reply):
    body = reply.get("body") if isinstance(reply, dict) else None
    if reply.get("status") != 200 or not isinstance(body, dict) or body.get("status") not in ("certified",
                                                                                               "abstained"):
        return True
    reason = str(body.get("reason", ""))
    return "error (" in reason or "failed (" in reason


META_COLUMNS = ["meta_same", "meta_abstained", "meta_differs", "errors"]


def judge(cases, replies, meta=None):
    """The tables of a case file's replies; the variants' verdicts are added
    to `meta` ({"op": ..., "class": ...} tables) when given."""
    table, by_kind = {}, {}
    faults = []
    causes = []  # (op, cause, plan) of each abstention where the conversation answers
    plans = [(w["id"], p) for w in cases for p in w["plans"]]
    if len(plans) != len(replies):
        raise SystemExit("%d plans but %d replies" % (len(plans), len(replies)))
    for (wid, p), reply in zip(plans, replies):
        if "meta" in p:
            verdict = meta_verdict(p, reply, replies[p["meta"]["base"]], plans[p["meta"]["base"]][1]["expect"])
            if meta is not None:
                for name, key in (("op", p["op"]), ("class", p["meta"]["class"])):
                    meta.setdefault(name, {}).setdefault(key, dict.fromkeys(META_COLUMNS, 0))[verdict] += 1
            if verdict in ("meta_differs", "errors"):
                base = replies[p["meta"]["base"]].get("body")
                faults.append({"verdict": "metamorphic" if verdict == "meta_differs" else "error", "world": wid,
                               "project": p["project"], "plan": p["plan"], "class": p["meta"]["class"],
                               "answer": reply.get("body", {}).get("answer") if isinstance(reply.get("body"), dict)
                               else reply, "base_answer": base.get("answer") if isinstance(base, dict) else base,
                               "must_abstain": p["meta"]["must_abstain"]})
            continue
        rows = [table.setdefault(p["op"], dict.fromkeys(COLUMNS, 0))] + \
            [by_kind.setdefault(k, dict.fromkeys(COLUMNS, 0)) for k in p.get("kinds", ["none"])]
        verdict = judged(p, reply)
        for row in rows:
            row[verdict] += 1
        if verdict == "errors":
            faults.append({"verdict": "error", "world": wid, "project": p["project"], "plan": p["plan"],
                           "expect": p["expect"], "reply": reply})
        elif verdict == "certified_wrong":
            body = reply["body"]
            faults.append({"verdict": "wrong", "world": wid, "project": p["project"], "plan": p["plan"],
                           "expect": p["expect"], "answer": body.get("answer"),
                           "support_ids": body.get("support_ids"), "kinds": p.get("kinds")})
        elif verdict == "abstained_answerable":
            causes.append((p["op"], abstention_cause(reply["body"]), p["plan"], p.get("kinds", ["none"])))
    return table, by_kind, faults, causes


def judged(p, reply):
    """The column of one reply."""
    if is_error(reply):
        return "errors"
    body = reply["body"]
    if body["status"] == "certified":
        return "certified_correct" if matches(p["expect"], str(body.get("answer", ""))) else "certified_wrong"
    return "abstained_answerable" if p["expect"]["kind"] != "none" else "abstained_rightly"


def abstention_cause(body):
    """The reason an abstention gives, with the first specific reason of its
    certificate."""
    reasons = [r for r in body.get("certificate_reasons") or [] if r != "explicit_abstention"]
    cause = str(body.get("reason", ""))
    return cause + (" / " + str(reasons[0]) if reasons else "")


def format_causes(causes, top=12):
    """The commonest causes of abstaining where the conversation answers."""
    counts, example = {}, {}
    for op, cause, plan, _ in causes:
        key = (op, cause[:110])
        counts[key] = counts.get(key, 0) + 1
        example.setdefault(key, plan)
    lines = ["abstained where the conversation answers, by cause (one plan of each):"] if counts else []
    for key, n in sorted(counts.items(), key=lambda kv: -kv[1])[:top]:
        lines.append("%6d  %-16s %s  %s" % (n, key[0], key[1], json.dumps(example[key])))
    return "\n".join(lines) + ("\n" if lines else "")


def format_kind_causes(causes, kinds, top=2):
    """For each kind answered below 80%, its commonest causes of abstaining
    where the conversation answers."""
    counts = {}
    for op, cause, _, told in causes:
        for k in told:
            key = (op, cause[:90])
            counts.setdefault(k, {})[key] = counts.setdefault(k, {}).get(key, 0) + 1
    lines = []
    for k in sorted(counts):
        row = kinds.get(k)
        answerable = row["certified_correct"] + row["abstained_answerable"] if row else 0
        if not answerable or row["certified_correct"] >= 0.8 * answerable:
            continue
        for (op, cause), n in sorted(counts[k].items(), key=lambda kv: -kv[1])[:top]:
            lines.append("%6d  %-16s %-16s %s" % (n, k, op, cause))
    head = ["kinds below 80%, their commonest causes of abstaining where the conversation answers:"] if lines else []
    return "\n".join(head + lines) + ("\n" if lines else "")


def merge_tables(tables):
    out = {}
    for t in tables:
        for op, row in t.items():
            acc = out.setdefault(op, dict.fromkeys(COLUMNS, 0))
            for c in COLUMNS:
                acc[c] += row[c]
    return out


def format_table(table, first="op"):
    lines = ["%-15s %8s %6s %10s %9s %6s %9s" % (first, "correct", "wrong", "abst-answ", "abst-ok", "errors",
                                                  "answered")]
    total = dict.fromkeys(COLUMNS, 0)
    for op in sorted(table):
        row = table[op]
        for c in COLUMNS:
            total[c] += row[c]
        answerable = row["certified_correct"] + row["abstained_answerable"]
        share = "%.0f%%" % (100.0 * row["certified_correct"] / answerable) if answerable else "-"
        lines.append("%-15s %8d %6d %10d %9d %6d %9s" % (op, row["certified_correct"], row["certified_wrong"],
                                                         row["abstained_answerable"], row["abstained_rightly"],
                                                         row["errors"], share))
    lines.append("%-15s %8d %6d %10d %9d %6d" % ("all", *[total[c] for c in COLUMNS]))
    return "\n".join(lines) + "\n"


def format_meta_table(table, first):
    lines = ["%-22s %8s %10s %8s %6s" % (first, "same", "abstained", "differs", "errors")]
    total = dict.fromkeys(META_COLUMNS, 0)
    for key in sorted(table):
        row = table[key]
        for c in META_COLUMNS:
            total[c] += row[c]
        lines.append("%-22s %8d %10d %8d %6d" % (key, *[row[c] for c in META_COLUMNS]))
    lines.append("%-22s %8d %10d %8d %6d" % ("all", *[total[c] for c in META_COLUMNS]))
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("generate", help="write worlds and plans")
    g.add_argument("--seed", type=int, default=1)
    g.add_argument("--worlds", type=int, default=4)
    g.add_argument("--kinds", default="", help="comma-separated KINDS names (default: all)")
    g.add_argument("--out", required=True)
    g.add_argument("--metamorphic", type=int, default=0,
                   help="per world, this many variants with a word no reader knows and as many with a sentence")
    g.add_argument("--every", action="store_true",
                   help="with --metamorphic: a word variant at every position of every user sentence")
    j = sub.add_parser("judge", help="judge the replies to the plans of a case file")
    j.add_argument("--cases", required=True, nargs="+")
    j.add_argument("--replies", required=True, nargs="+")
    j.add_argument("--show", type=int, default=12, help="faults to print")
    args = ap.parse_args()
    if args.cmd == "generate":
        kinds = [k for k in args.kinds.split(",") if k] or None
        cases = generate(args.seed, args.worlds, kinds)
        if args.metamorphic or args.every:
            cases += metamorphic(cases, args.seed, args.metamorphic, args.every)
        with open(args.out, "w") as f:
            json.dump(cases, f)
        return 0
    tables, kind_tables, faults, causes = [], [], [], []
    meta = {}
    for cases_path, replies_path in zip(args.cases, args.replies):
        with open(cases_path) as f:
            cases = json.load(f)
        with open(replies_path) as f:
            replies = json.load(f)
        table, by_kind, found, why = judge(cases, replies, meta)
        tables.append(table)
        kind_tables.append(by_kind)
        faults += found
        causes += why
    table = merge_tables(tables)
    kinds = merge_tables(kind_tables)
    sys.stderr.write(format_table(table))
    sys.stderr.write("by kind of the things asked about (a plan counts once for each kind its things were told in):\n")
    sys.stderr.write(format_table(kinds, "kind"))
    sys.stderr.write(format_causes(causes))
    sys.stderr.write(format_kind_causes(causes, kinds))
    if meta:
        sys.stderr.write("metamorphic variants by operation (a word no reader knows, or a sentence after a "
                         "statement):\n")
        sys.stderr.write(format_meta_table(meta.get("op", {}), "op"))
        sys.stderr.write("metamorphic variants by class (the kind of the sentence a word went into, or the "
                         "sentence's class):\n")
        sys.stderr.write(format_meta_table(meta.get("class", {}), "class"))
    for fault in faults[:args.show]:
        sys.stderr.write(json.dumps(fault) + "\n")
    json.dump({"table": table, "kinds": kinds, "metamorphic": meta,
               "differs": sum(f["verdict"] == "metamorphic" for f in faults),
               "wrong": sum(f["verdict"] == "wrong" for f in faults),
               "errors": sum(f["verdict"] == "error" for f in faults)}, sys.stdout)
    sys.stdout.write("\n")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
