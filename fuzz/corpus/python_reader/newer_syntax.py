from __future__ import annotations

type Pair[T] = tuple[T, T]


class Box[T]:
    def __init__(self, item: T, /, *, label: str = "") -> None:
        self.item = item
        self.label = label

    @property
    def size(self) -> int:
        return len(f"{self.item!r:>{10}} {self.label=}")

    @size.setter
    def size(self, value: int) -> None:
        raise AttributeError(value)


async def fetch(urls, session):
    async with session:
        return [await session.get(u) async for u in urls if (n := len(u)) > 3]


def route(command):
    match command:
        case ["go", direction] if direction in {"n", "s"}:
            return direction
        case {"kind": kind, **rest}:
            return kind, rest
        case Point(x=0, y=yy) | Point(x=yy, y=0) as p:
            return p
        case -1 | 1.5j | "x" | None:
            return None
        case _:
            pass
    try:
        pass
    except* (ValueError, TypeError) as group:
        raise ExceptionGroup("bad", [group]) from None
    finally:
        del command
    return lambda a, b=1, *c, d, **e: (a, b, c, d, e)
