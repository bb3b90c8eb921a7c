"""numpy reference implementations of the kernels' quantities, one module per family.

They follow the definitions (explicit rule points, einsum contractions), never
the kernels' loop order, so agreement is evidence rather than restatement.
"""
