"""Main job: show what the compiled core offers."""

import _accelerators as acc


def main():
    print(f"_accelerators from {acc.__file__}")
    for name, value in vars(acc).items():
        if name.startswith("__"):
            continue
        if callable(value) and not isinstance(value, type):
            doc = (value.__doc__ or "").strip().splitlines()
            summary = next((line for line in doc[1:] if line.strip()), "")
            print(f"  {name}: {summary.strip()}")
        else:
            print(f"  {name} = {value!r}")


if __name__ == "__main__":
    main()
